-- Texts and their masked form, in a UTF-8 database and in a LATIN1 one.
\set VERBOSITY terse
SET client_min_messages = log;
SELECT getdatabaseencoding();
\i test/regress/sql/masking_cases.inc
\i test/regress/sql/echo_cases.inc

RESET client_min_messages;
CREATE DATABASE hushlet_latin1 ENCODING 'LATIN1' LOCALE 'C' TEMPLATE template0;
\c hushlet_latin1
\set VERBOSITY terse
SET client_encoding = 'UTF8';
SET client_min_messages = log;
SELECT getdatabaseencoding();
\i test/regress/sql/masking_cases.inc
\i test/regress/sql/echo_cases.inc
\c regression
RESET client_min_messages;
DROP DATABASE hushlet_latin1;
