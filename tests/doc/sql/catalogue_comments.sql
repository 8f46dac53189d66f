-- Every object that the three extensions create carries a comment, and every
-- setting they register a description. Each query lists what lacks one: an
-- empty result is the pass.
CREATE SCHEMA nupra;
CREATE EXTENSION nupra SCHEMA nupra;
CREATE SCHEMA vombra;
CREATE EXTENSION vombra SCHEMA vombra;
CREATE SCHEMA telk;
CREATE EXTENSION telk SCHEMA telk;
-- Loads each library, which registers its settings.
LOAD 'libnupra';
LOAD 'libtelk';

SELECT e.extname, pg_describe_object(d.classid, d.objid, d.objsubid) AS uncommented
FROM pg_depend d
JOIN pg_extension e ON d.refclassid = 'pg_extension'::regclass AND d.refobjid = e.oid
WHERE d.deptype = 'e'
  AND e.extname IN ('nupra', 'vombra', 'telk')
  AND NOT EXISTS (SELECT 1 FROM pg_description c
                  WHERE c.classoid = d.classid AND c.objoid = d.objid AND c.objsubid = 0)
ORDER BY 1, 2;

-- The settings of the libraries, with the description each registers.
SELECT name AS undescribed
FROM pg_settings
WHERE (name LIKE 'nupra.%' OR name LIKE 'vombra.%' OR name LIKE 'telk.%')
  AND coalesce(short_desc, '') = ''
ORDER BY 1;
