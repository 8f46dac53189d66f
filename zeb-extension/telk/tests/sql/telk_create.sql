\getenv abs_srcdir PG_ABS_SRCDIR
\set fixture :abs_srcdir '/fixtures/registry.sql'
\i :fixture
SET datestyle = 'ISO, YMD';
SET timezone = 'UTC';
SET extra_float_digits = 0;

-- Temporal kind, by kind id, with an id, sd and ed; and with the id left to
-- the table's default.
SELECT create_local(1, NULL, 1, '2020-01-01', '2030-01-01', 'name', 'Ann'::text, 'city', 'Oslo'::varchar, 'age', 30);
SELECT create_local(1, NULL, NULL, '2021-05-01', NULL, 'name', 'Ben');
-- By table name only; a capitalised attribute name matches.
SELECT create_local(NULL, 'person', 2, '2020-01-01', NULL, 'NAME', 'Cid'::text);
SELECT * FROM person ORDER BY id, sd;

-- Non-temporal kind: sd and ed are ignored.
SELECT create_local(2, 'device', NULL, '1999-01-01', '1999-02-02', 'label', 'scale'::text, 'weight', 3);
SELECT create_local(2, NULL, 7, NULL, NULL, 'label', 'lamp'::text);
SELECT * FROM device ORDER BY id;

-- Global kinds: a given uuid is returned as given; a NULL id gets the
-- table's default and that id is returned.
SELECT create_global(3, NULL, 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', '2020-01-01', NULL, 'title', 'Plan'::text);
SELECT create_global(3, NULL, NULL, '2020-02-02', '2020-03-03', 'title', 'Memo'::text) AS memo_id \gset
SELECT count(*) AS found FROM document WHERE id = :'memo_id' AND title = 'Memo';
SELECT title, sd, ed FROM document ORDER BY sd;
SELECT create_global(4, 'tag', 'b0eebc99-9c0b-4ef8-bb6d-6bb9bd380a22', NULL, NULL, 'name', 'red'::text);
SELECT * FROM tag;

-- Acting user.
SELECT create_local_reg(2, NULL, 8, NULL, NULL, '11111111-2222-3333-4444-555555555555', 'label', 'fan'::text);
SELECT create_global_reg(4, NULL, 'c0eebc99-9c0b-4ef8-bb6d-6bb9bd380a33', NULL, NULL, NULL, 'name', 'blue'::text);

-- A table in another schema with a name that needs quoting.
SELECT create_local(6, NULL, 1, '2020-01-01', 'infinity', 'amount', 12.5);
SELECT * FROM reg."Contract";

-- The pairs passed as one array.
SELECT create_local(2, NULL, 9, NULL, NULL, VARIADIC ARRAY['label', 'desk']);
SELECT create_local(2, NULL, 10, NULL, NULL, VARIADIC ARRAY['label']);
SELECT * FROM device WHERE id IN (9, 10);

-- Errors.
-- A name without a value.
SELECT create_local(2, NULL, NULL, NULL, NULL, 'label');
-- No kind given while several exist; a table name that is not the kind's.
SELECT create_local(NULL, NULL, NULL, NULL, NULL, 'label', 'x'::text);
SELECT create_local(2, 'person', NULL, NULL, NULL, 'label', 'x'::text);
-- A quote in the table name is only a name that matches no kind.
SELECT create_local(NULL, 'device''; drop table device; --', NULL, NULL, NULL, 'label', 'x'::text);
-- Attribute names must be attributes of the kind: nothing else reaches the
-- statement.
SELECT create_local(2, NULL, NULL, NULL, NULL, 'colour', 'x'::text);
SELECT create_local(2, NULL, NULL, NULL, NULL, 'label) values ($1); drop table device; --', 'x'::text);
-- No column at all: the server rejects the statement.
SELECT create_local(2, NULL, NULL, NULL, NULL);
-- A server error of the insert (NOT NULL) reaches the caller unchanged.
SELECT create_local(2, NULL, NULL, NULL, NULL, 'weight', 1);
-- Wrong argument types are the server's business too.
SELECT create_local(2, NULL, NULL, NULL, NULL, 'weight', 'heavy'::text);
SELECT count(*) AS devices FROM device;
