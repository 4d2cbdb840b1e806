/* hushlet--1.1.sql */

-- complain if script is sourced in psql, rather than via CREATE EXTENSION
\echo Use "CREATE EXTENSION hushlet" to load this file. \quit

-- What the server log holds for a statement of this text, masked as the
-- running module masks it.
CREATE FUNCTION hushlet_mask(text)
RETURNS text
AS 'MODULE_PATHNAME', 'hushlet_mask'
LANGUAGE C STRICT STABLE PARALLEL RESTRICTED;

-- The release of the module that the server loaded at start.
CREATE FUNCTION hushlet_version()
RETURNS text
AS 'MODULE_PATHNAME', 'hushlet_version'
LANGUAGE C STRICT STABLE PARALLEL SAFE;

GRANT EXECUTE ON FUNCTION hushlet_mask(text) TO PUBLIC;
GRANT EXECUTE ON FUNCTION hushlet_version() TO PUBLIC;
