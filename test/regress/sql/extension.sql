-- CREATE EXTENSION hushlet: hushlet_mask gives what the log holds for a
-- statement of the text; hushlet_version the release that the server
-- loaded.  Any role may call them.
CREATE EXTENSION hushlet;
SELECT hushlet_version() ~ '^[0-9]+\.[0-9]+\.[0-9]+$' AS version_is_a_release;

-- A function of hushlet.mask_functions (test/regress/hushlet.conf).
CREATE FUNCTION set_secret(text) RETURNS text LANGUAGE sql AS 'SELECT $1';
CREATE ROLE hushlet_nobody;
SET ROLE hushlet_nobody;
SELECT t AS text, hushlet_mask(t) AS logged FROM (VALUES
  ($c$ALTER ROLE app PASSWORD 'pw-in-clause' VALID UNTIL 'infinity'$c$),
  ($c$CREATE USER MAPPING FOR u SERVER s OPTIONS (user 'u', password 'pw-mapping')$c$),
  ($c$SELECT pgp_sym_decrypt(data, 'pgcrypto-key') FROM t$c$),
  ($c$SELECT set_secret('site-fn-secret')$c$),
  ($c$CREATE SUBSCRIPTION s CONNECTION 'host=h user=rep password=conninfo-pw' PUBLICATION p$c$),
  ($c$SELECT * FROM dblink('postgresql://rep:uri-pw@h/db', 'SELECT 1') AS t(x int)$c$),
  ($c$SELECT 'password' AS word, 42 FROM t WHERE a = 'b'$c$),
  ($c$$c$)
) AS cases(t);
SELECT hushlet_mask(NULL) IS NULL AS strict;

-- The text is masked as a statement of this session: an EXECUTE by what
-- its prepared statement calls.
PREPARE keyed(text) AS SELECT $1 AS set_secret;
PREPARE site_call(text) AS SELECT set_secret($1);
SELECT hushlet_mask($c$EXECUTE keyed('prepared-plain')$c$) AS keyed,
       hushlet_mask($c$EXECUTE site_call('prepared-secret')$c$) AS site_call;
DEALLOCATE site_call;
SELECT hushlet_mask($c$EXECUTE site_call('deallocated')$c$) AS deallocated;

-- The caller's own statement is left as it was: current_query() reads the
-- server's buffer of it.
SELECT hushlet_mask($c$ALTER ROLE r PASSWORD 'own-statement'$c$) AS logged,
       current_query() AS own;
RESET ROLE;

DROP EXTENSION hushlet;
DROP FUNCTION set_secret(text);
DROP ROLE hushlet_nobody;
