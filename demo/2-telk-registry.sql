-- libtelk: the temporal object registry. The reference catalogue (obj,
-- obj_item, action, uref) comes from examples/catalogue.sql.
\c zeb_demo
SET client_min_messages = warning;
\ir ../zeb-extension/telk/examples/catalogue.sql
CREATE TABLE person (
    id   bigserial,
    sd   timestamp NOT NULL,
    ed   timestamp NOT NULL DEFAULT 'infinity',
    name text,
    city text
);
INSERT INTO obj (id, tab, is_temporal, is_logging) VALUES (1, 'person', true, true);
INSERT INTO obj_item (up, name, ord) VALUES (1, 'id', 1), (1, 'sd', 2), (1, 'ed', 3), (1, 'name', 4), (1, 'city', 5);

SELECT create_local(1, 'person', NULL, '2020-01-01', NULL, 'name', 'Ann'::text, 'city', 'Oslo'::text) AS id;
SELECT change_local(1, 'person', 1, '2022-01-01', '2023-01-01', 'city', 'Rome'::text) AS rows_touched;
SELECT change_local(1, 'person', 1, '2024-01-01', NULL, 'name', 'Anna'::text) AS rows_touched;
SELECT close_local(1, 'person', 1, '2026-01-01', NULL) AS rows_touched;
-- The history: emptied versions (sd = ed) are kept and left out here.
SELECT sd, ed, name, city FROM person WHERE id = 1 AND sd < ed ORDER BY sd;
SELECT r_object, lnk_dt::date, action FROM action ORDER BY action_id;
