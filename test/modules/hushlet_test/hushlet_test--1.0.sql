\echo Use "CREATE EXTENSION hushlet_test" to load this file. \quit

-- Raises a record at the named level (debug5 .. log, log_server_only,
-- info, notice, warning, error, fatal) with the given message.
CREATE FUNCTION hushlet_test_emit(level text, message text, hide_stmt bool DEFAULT false)
RETURNS void AS 'MODULE_PATHNAME' LANGUAGE C STRICT;

-- Raises a record at the named level with the given message, detail,
-- server-log-only detail and context; a null leaves that part out.
CREATE FUNCTION hushlet_test_emit_parts(level text, message text, detail text,
                                        detail_log text, context text)
RETURNS void AS 'MODULE_PATHNAME' LANGUAGE C;

-- The message of the last LOG record that this module's emit-log hook saw.
CREATE FUNCTION hushlet_test_last_log()
RETURNS text AS 'MODULE_PATHNAME' LANGUAGE C;

-- hushlet_test_record() starts recording, in this process, every text of
-- every record that this module's emit-log hook receives;
-- hushlet_test_received() stops and returns them, one "LABEL:  text" line
-- each (the statement only where the record does not hide it).
CREATE FUNCTION hushlet_test_record()
RETURNS void AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION hushlet_test_received()
RETURNS text AS 'MODULE_PATHNAME' LANGUAGE C;

-- How often this module's post-parse-analysis and client-authentication
-- hooks ran in this process.
CREATE FUNCTION hushlet_test_hook_calls(OUT post_parse_analyze int, OUT client_auth int)
RETURNS record AS 'MODULE_PATHNAME' LANGUAGE C;

-- Chains a hook of this module in front of every hook of hushlet, then
-- calls hushlet's _PG_fini, and tells which hooks now hold what hushlet
-- found at load (this module's own first hooks).
CREATE FUNCTION hushlet_test_unload_hushlet(OUT emit_log bool, OUT post_parse_analyze bool, OUT client_auth bool)
RETURNS record AS 'MODULE_PATHNAME' LANGUAGE C;

-- Raises a LOG record with the given message while a request ('cancel' or
-- 'terminate') is pending: this process has just sent itself one, as when
-- it arrives while the server is busy before it writes a record.  The
-- statement is cancelled, or the session ended, right after the record.
CREATE FUNCTION hushlet_test_emit_interrupted(message text, request text)
RETURNS void AS 'MODULE_PATHNAME' LANGUAGE C STRICT;

-- Raises a LOG record with the given message while this process may map at
-- most headroom more bytes of memory than it has mapped now; the limit is
-- lifted again after the record.
CREATE FUNCTION hushlet_test_emit_with_headroom(message text, headroom bigint)
RETURNS void AS 'MODULE_PATHNAME' LANGUAGE C STRICT;

-- Raises a LOG record with the given message while malloc can give no
-- more memory: the process may map no more, and what malloc held free is
-- taken first.  The record has only what the server's memory contexts hold
-- already.  All is given back after the record, also when it raises.
CREATE FUNCTION hushlet_test_emit_starved(message text)
RETURNS void AS 'MODULE_PATHNAME' LANGUAGE C STRICT;

-- Ends this server process the hard way: 'segfault' writes through a null
-- pointer, 'abort' calls abort(), 'stack overflow' recurses until the
-- stack is used up.
CREATE FUNCTION hushlet_test_crash(kind text)
RETURNS void AS 'MODULE_PATHNAME' LANGUAGE C STRICT;

-- The server's own scanner over a text, under the session's
-- standard_conforming_strings: each token's kind ('ident', 'keyword',
-- 'string', 'number', 'param', 'op', or the character itself), its byte
-- offsets [token_start, token_end) and, for identifiers and keywords, the
-- name as the server reads it.
CREATE FUNCTION hushlet_test_tokens(t text, OUT kind text, OUT token_start int,
                                    OUT token_end int, OUT name text)
RETURNS SETOF record AS 'MODULE_PATHNAME' LANGUAGE C STRICT;

-- Raises a LOG record with the given message and returns the message as
-- hushlet masked it for the log.
CREATE FUNCTION hushlet_test_masked(message text)
RETURNS text AS 'MODULE_PATHNAME' LANGUAGE C STRICT;

-- The rules that hushlet's classification finds in a text (password,
-- function_args, connection_string, execute_args).
CREATE FUNCTION hushlet_test_rules(t text)
RETURNS text[] AS 'MODULE_PATHNAME' LANGUAGE C STRICT;

-- Row i (from 0) of hushlet's table of kinds: its expression and its
-- rule; null past the last row.
CREATE FUNCTION hushlet_test_patterns(i int)
RETURNS text[] AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
