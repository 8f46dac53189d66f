-- The model catalogue: declaring, replacing and dropping models and graphs.
CREATE EXTENSION nupra;
\set VERBOSITY default

-- The tables come with the extension, in its schema.
SELECT c.relname, n.nspname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
 WHERE c.relname LIKE 'nupra_model_%' AND c.relkind = 'r' ORDER BY 1;

-- Declaring: the description is stored in its canonical form.
SELECT nupra_create_model('m', '[{"name":"x","type":"float8","distrib":"discrete","ranges":[20,10]},
  {"name":"h","type":"bool","distrib":"bool","is_hypothesis":true}]');
SELECT model_name, model_parameters FROM nupra_model_description ORDER BY 1;
-- Declaring again: the same description keeps the graphs; another one is
-- refused while the model has graphs, and replaces it once they are gone.
INSERT INTO nupra_model_data VALUES ('m', 'g', '{"type":"Naive"}');
SELECT nupra_create_model('m', '[{"name":"x","type":"float8","distrib":"discrete","ranges":[10,20]},
  {"name":"h","type":"bool","distrib":"bool","is_hypothesis":true}]');
SELECT nupra_create_model('m', '[{"name":"y","type":"bool","distrib":"bool"},
  {"name":"h","type":"bool","distrib":"bool","is_hypothesis":true}]');
SELECT model_name, model_parameters FROM nupra_model_description ORDER BY 1;
SELECT model_name, graph_name FROM nupra_model_data ORDER BY 1, 2;
DELETE FROM nupra_model_data;
SELECT nupra_create_model('m', '[{"name":"y","type":"bool","distrib":"bool"},
  {"name":"h","type":"bool","distrib":"bool","is_hypothesis":true}]');
INSERT INTO nupra_model_data VALUES ('m', 'g', '{"type":"Naive"}');
SELECT model_name, model_parameters FROM nupra_model_description ORDER BY 1;
SELECT model_name, graph_name FROM nupra_model_data ORDER BY 1, 2;
-- The description also as json; an empty name is a name.
SELECT nupra_create_model('', '[{"name":"x","type":"bool","distrib":"bool"},{"name":"h","type":"bool","distrib":"bool","is_hypothesis":true}]'::json);
SELECT model_name, model_parameters FROM nupra_model_description WHERE model_name = '';

-- Text variables and columns are accepted as well as literals.
CREATE TABLE decls(name text, description text);
INSERT INTO decls VALUES ('from_column', '[{"name":"b","type":"bool","distrib":"bool"},{"name":"h","type":"bool","distrib":"bool","is_hypothesis":true}]');
SELECT nupra_create_model(name, description) FROM decls;
DO $$
DECLARE
  n text := 'from_variable';
  d json := '[{"name":"b","type":"bool","distrib":"bool"},{"name":"h","type":"bool","distrib":"bool","is_hypothesis":true}]';
BEGIN
  PERFORM nupra_create_model(n, d);
  PERFORM nupra_drop_graph(n, 'none');
END $$;
SELECT model_name FROM nupra_model_description WHERE model_name LIKE 'from_%' ORDER BY 1;

-- Refusals: NULL arguments, unreadable submissions, broken rules. Nothing
-- is stored by a refused call.
SELECT nupra_create_model(NULL, '[]');
SELECT nupra_create_model('n', NULL);
SELECT nupra_create_model('n', '');
SELECT nupra_create_model('n', '[{"name":"x","type":"float4","distrib":"discrete"}]');
SELECT nupra_create_model('n', '[{"name":"x\n","type":"bool","distrib":"bool"}]');
SELECT nupra_create_model('n', '[{"name":"x","type":"float8","distrib":"bool"}]');
SELECT nupra_create_model('n', '[{"name":"x","type":"discrete_integer","distrib":"bool"}]');
SELECT nupra_create_model('n', '[{"name":"h","type":"discrete_integer","distrib":"bool","is_hypothesis":true}]');
SELECT nupra_create_model('n', '[{"name":"h","type":"bool","distrib":"discrete","is_hypothesis":true}]');
SELECT count(*) FROM nupra_model_description WHERE model_name = 'n';
SELECT nupra_drop_model(NULL);
SELECT nupra_drop_graph(NULL, 'g');
SELECT nupra_drop_graph('m', NULL);

-- Dropping a graph leaves the description; dropping what does not exist
-- changes nothing.
SELECT nupra_drop_graph('m', 'g');
SELECT nupra_drop_graph('m', 'g');
SELECT nupra_drop_graph('nobody', 'nothing');
SELECT count(*) FROM nupra_model_data;
SELECT model_name FROM nupra_model_description WHERE model_name = 'm';
-- Dropping a model takes its graphs with it.
INSERT INTO nupra_model_data VALUES ('m', 'g1', NULL), ('m', 'g2', NULL), ('other', 'g1', NULL);
SELECT nupra_drop_model('m');
SELECT nupra_drop_model('m');
SELECT model_name, graph_name FROM nupra_model_data ORDER BY 1, 2;
SELECT count(*) FROM nupra_model_description WHERE model_name = 'm';

-- A name with a line break is stored as given.
SELECT nupra_create_model(E'two\nlines', '[{"name":"x","type":"bool","distrib":"bool"},{"name":"h","type":"bool","distrib":"bool","is_hypothesis":true}]');
SELECT model_name = E'two\nlines' AS same FROM nupra_model_description WHERE model_name LIKE 'two%';
