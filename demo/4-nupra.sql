-- libnupra: a naive Bayes classifier learned from a table and applied to a
-- row and to a whole table.
\c zeb_demo
SET client_min_messages = warning;
CREATE EXTENSION nupra;
-- age: three intervals (<18, 18..65, >=65); smoker: bool; visits: 0, 1, 2
-- or 5; one hypothesis.
SELECT nupra_create_model('risk', '[
  {"name":"age",    "type":"float8",           "distrib":"discrete", "ranges":[18,65]},
  {"name":"smoker", "type":"bool",             "distrib":"bool"},
  {"name":"visits", "type":"discrete_integer", "distrib":"discrete", "acceptable":[0,1,2,5]},
  {"name":"ill",    "type":"bool",             "distrib":"bool", "is_hypothesis":true}]');
CREATE TABLE patients (id int PRIMARY KEY, value json);
INSERT INTO patients VALUES
  (1, '{"age":12, "smoker":false, "visits":0, "ill":false}'),
  (2, '{"age":40, "smoker":true,  "visits":2, "ill":true}'),
  (3, '{"age":70, "smoker":false, "visits":5, "ill":true}'),
  (4, '{"age":35, "smoker":false, "visits":1, "ill":false}');
SELECT nupra_learn('risk', 'v1', 'naive', 'patients', 0);
SELECT nupra_learn('risk', 'v2', 'mi', 'patients', 0);
-- One observation: the probability of each hypothesis (an "mi" graph gives
-- null for a combination of values it never saw while learning).
SELECT nupra_solve('risk', 'v1', '{"age":45, "smoker":true, "visits":2}') AS naive,
       nupra_solve('risk', 'v2', '{"age":45, "smoker":true, "visits":2}') AS mi,
       nupra_solve('risk', 'v2', '{"age":45, "smoker":true, "visits":5}') AS mi_unseen;
-- A whole table, one result per row in the relation's order.
CREATE TABLE visitors (id int PRIMARY KEY, value json);
INSERT INTO visitors VALUES
  (1, '{"age":30, "smoker":false, "visits":0}'),
  (2, '{"age":66, "smoker":true,  "visits":2}');
SELECT n AS row_number, doc->>'ill' AS ill
FROM nupra_solve_view('risk', 'v1', '(SELECT value FROM visitors ORDER BY id) AS v') WITH ORDINALITY AS r(doc, n);
SELECT nupra_drop_model('risk');
