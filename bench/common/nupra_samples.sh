# Sourced by the classifier's benchmarks: the generated model and samples.
#
#   . "$ROOT/bench/common/nupra_samples.sh"
#   nupra_samples <database> <rows>
#
# Creates the nupra extension, the model "bench" (p0..p7 float8 with 4
# intervals, p8..p13 bool, p14..p19 integer with 5 values, h0..h3
# hypotheses; its description is left in $model) and the table samples
# (value json) with <rows> random observations.
nupra_samples() {
    local db="$1" rows="$2" object='' i h
    model='['
    for i in $(seq 0 19); do
        if [ "$i" -lt 8 ]; then
            model+="{\"name\":\"p$i\",\"type\":\"float8\",\"distrib\":\"discrete\",\"ranges\":[0.25,0.5,0.75]},"
            object+="'p$i', floor(random() * 1000) / 1000, "
        elif [ "$i" -lt 14 ]; then
            model+="{\"name\":\"p$i\",\"type\":\"bool\",\"distrib\":\"bool\"},"
            object+="'p$i', random() < 0.5, "
        else
            model+="{\"name\":\"p$i\",\"type\":\"discrete_integer\",\"distrib\":\"discrete\",\"acceptable\":[1,2,3,4,5]},"
            object+="'p$i', 1 + floor(random() * 5)::int, "
        fi
    done
    for h in 0 1 2 3; do
        model+="{\"name\":\"h$h\",\"type\":\"bool\",\"distrib\":\"bool\",\"is_hypothesis\":true}"
        [ "$h" -lt 3 ] && model+=','
        object+="'h$h', random() < 0.$((h + 2))"
        [ "$h" -lt 3 ] && object+=', '
    done
    model+=']'

    psql -X -q -v ON_ERROR_STOP=1 -d postgres <<SQL
SET client_min_messages = warning;
DROP DATABASE IF EXISTS $db;
CREATE DATABASE $db;
-- Test clusters may log at DEBUG levels; trace lines would be measured as
-- log writes. Production servers log warnings and up.
ALTER DATABASE $db SET log_min_messages = warning;
SQL
    echo "generating $rows samples..."
    psql -X -q -v ON_ERROR_STOP=1 -d "$db" <<SQL
SET client_min_messages = warning;
CREATE EXTENSION nupra;
SELECT nupra_create_model('bench', '$model');
SELECT setseed(0.5);
CREATE TABLE samples AS SELECT json_build_object($object) AS value FROM generate_series(1, $rows);
VACUUM ANALYZE samples;
SQL
}
