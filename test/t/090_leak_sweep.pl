# Leak sweep: the field's real clients against a server with every logging
# knob on.  No secret given by any of them appears in any log file.  Each
# case uses a secret of its own, so that a leak names its case.
use strict;
use warnings FATAL => 'all';

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use IPC::Run;
use HushletTest;

requires_companion();

my $node = hushlet_node('leak_sweep', <<EOC);
shared_preload_libraries = 'hushlet_test,hushlet,auto_explain'
logging_collector = on
log_destination = 'stderr,csvlog,jsonlog'
log_directory = 'log'
log_statement = all
log_min_duration_statement = 0
log_min_error_statement = debug5
log_parameter_max_length = -1
log_parameter_max_length_on_error = -1
listen_addresses = '127.0.0.1'
auto_explain.log_min_duration = 0
auto_explain.log_analyze = off
password_encryption = 'scram-sha-256'
hushlet.mask_functions = 'set_secret, store_secret'
EOC

$node->safe_psql('postgres', q{
CREATE EXTENSION pgcrypto;
CREATE EXTENSION postgres_fdw;
CREATE EXTENSION dblink;
CREATE SERVER remote FOREIGN DATA WRAPPER postgres_fdw OPTIONS (host '127.0.0.1', dbname 'postgres');
CREATE ROLE app LOGIN;
CREATE ROLE lx1 LOGIN;
CREATE ROLE readers;
CREATE FUNCTION change_password(who text, old text, new text) RETURNS text
  LANGUAGE sql AS $$ SELECT 'changed' $$;
CREATE TABLE vault (id int, data bytea);
CREATE TABLE users (name text, pw text);
CREATE PROCEDURE set_secret(who text, secret text) LANGUAGE sql AS $$ SELECT 1 $$;
CREATE FUNCTION store_secret(secret text) RETURNS void LANGUAGE sql AS $$ SELECT $$;
});

# Every secret given below; each is checked against every log file.
my @secrets;

# psql, the simple query protocol: one statement per text.
sub simple
{
	my ($case, $sql, %opt) = @_;
	my ($ret, $out, $err) = $node->psql('postgres', $sql);
	if ($opt{fails})
	{
		isnt($ret, 0, "$case: fails as it should") or diag($err);
	}
	else
	{
		is($ret, 0, "$case: runs") or diag($err);
	}
	return $out;
}

# psql's \bind: the extended query protocol, values apart from the text.
sub bound
{
	my ($case, $sql, @values) = @_;
	simple($case, $sql . ' \bind ' . join(' ', map { "'$_'" } @values) . ' \g',
		fails => scalar($case =~ /fails/));
}

push @secrets, qw(leak-create-role leak-alter-role leak-create-user leak-alter-user);
simple('create role', q{CREATE ROLE r1 LOGIN PASSWORD 'leak-create-role' VALID UNTIL 'infinity'});
simple('alter role', q{ALTER ROLE r1 WITH ENCRYPTED PASSWORD 'leak-alter-role'});
simple('create user', q{CREATE USER u1 PASSWORD 'leak-create-user' IN ROLE readers});
simple('alter user', q{alter user u1 password 'leak-alter-user' connection limit 3});

push @secrets, qw(leak-many-1 leak-many-2);
simple('several statements in one text',
	q{CREATE ROLE m1 LOGIN PASSWORD 'leak-many-1'; GRANT readers TO m1; }
	  . q{CREATE ROLE m2 PASSWORD 'leak-many-2' IN ROLE readers; GRANT SELECT ON vault TO m1, m2;});

# A server option named password: neither wrapper takes one, so each fails.
push @secrets, qw(leak-server-1 leak-server-2 leak-server-3);
simple('create server with a password option fails',
	q{CREATE SERVER s2 FOREIGN DATA WRAPPER postgres_fdw OPTIONS (host '127.0.0.1', password 'leak-server-1')},
	fails => 1);
simple('create server of dblink_fdw with a password option fails',
	q{CREATE SERVER s3 FOREIGN DATA WRAPPER dblink_fdw OPTIONS (hostaddr '127.0.0.1', password 'leak-server-2')},
	fails => 1);
simple('alter server adding a password option fails',
	q{ALTER SERVER remote OPTIONS (ADD password 'leak-server-3')}, fails => 1);

push @secrets, qw(leak-mapping-1 leak-mapping-2 leak-mapping-3);
simple('create user mapping',
	q{CREATE USER MAPPING FOR app SERVER remote OPTIONS (user 'app', password 'leak-mapping-1')});
simple('alter user mapping',
	q{ALTER USER MAPPING FOR app SERVER remote OPTIONS (SET user 'app', SET password 'leak-mapping-2')});
simple('user mapping, bad option fails',
	q{ALTER USER MAPPING FOR app SERVER remote OPTIONS (SET password 'leak-mapping-3', ADD nosuch 'x')},
	fails => 1);

push @secrets, qw(leak-data-1 leak-key-1 leak-data-2 leak-key-2);
simple('pgp_sym_encrypt/decrypt, literals',
	q{SELECT pgp_sym_decrypt(pgp_sym_encrypt('leak-data-1', 'leak-key-1'), 'leak-key-1')});
simple('pgp_sym_encrypt_bytea/decrypt_bytea, literals',
	q{INSERT INTO vault SELECT 1, pgp_sym_encrypt_bytea('leak-data-2'::bytea, 'leak-key-2', 'cipher-algo=aes256');
SELECT pgp_sym_decrypt_bytea(data, 'leak-key-2') FROM vault WHERE id = 1});

push @secrets, qw(leak-bound-data-1 leak-bound-key-1 leak-bound-data-2 leak-bound-key-2 leak-bound-key-3);
bound('pgp_sym_encrypt/decrypt, bound',
	q{SELECT pgp_sym_decrypt(pgp_sym_encrypt($1, $2), $2)}, 'leak-bound-data-1', 'leak-bound-key-1');
bound('pgp_sym_encrypt_bytea, bound',
	q{INSERT INTO vault VALUES (2, pgp_sym_encrypt_bytea($1::bytea, $2))}, 'leak-bound-data-2', 'leak-bound-key-2');
bound('pgp_sym_decrypt_bytea, bound',
	q{SELECT pgp_sym_decrypt_bytea(data, $1) FROM vault WHERE id = 2}, 'leak-bound-key-2');
bound('pgp_sym_decrypt with a wrong bound key fails',
	q{SELECT pgp_sym_decrypt_bytea(data, $1) FROM vault WHERE id = 2}, 'leak-bound-key-3');

push @secrets, qw(leak-old-1 leak-new-1 leak-old-2 leak-new-2);
simple('change_password from a SELECT', q{SELECT change_password('app', 'leak-old-1', 'leak-new-1')});
bound('change_password from a SELECT, bound',
	q{SELECT change_password($1, $2, $3)}, 'app', 'leak-old-2', 'leak-new-2');

# An application that keeps its users' passwords hashed with crypt(): it
# registers a user, then checks a login as every login does.  Both carry
# the user's password.
push @secrets, qw(leak-login-pw leak-login-wrong);
bound('crypt: an application registers a user, bound',
	q{INSERT INTO users VALUES ($1, crypt($2, gen_salt('bf', 4)))}, 'bob', 'leak-login-pw');
is(bound('crypt: an application login, bound',
		q{SELECT name FROM users WHERE name = $1 AND pw = crypt($2, pw)}, 'bob', 'leak-login-pw'),
	'bob', 'crypt: the login found its user');
is(bound('crypt: a login with a wrong password, bound',
		q{SELECT name FROM users WHERE name = $1 AND pw = crypt($2, pw)}, 'bob', 'leak-login-wrong'),
	'', 'crypt: the wrong password found no user');

push @secrets, qw(leak-crypt-literal leak-hmac-key leak-raw-key leak-iv-key leak-pub-keypw leak-pub-bytea-keypw);
simple('crypt, literals', q{SELECT crypt('leak-crypt-literal', gen_salt('md5')) IS NOT NULL});
simple('hmac, literals', q{SELECT hmac('data', 'leak-hmac-key', 'sha256')});
simple('encrypt/decrypt, literals',
	q{SELECT convert_from(decrypt(encrypt('data', 'leak-raw-key', 'aes'), 'leak-raw-key', 'aes'), 'UTF8')});
bound('encrypt_iv/decrypt_iv, bound',
	q{SELECT decrypt_iv(encrypt_iv($1::bytea, $2::bytea, $3::bytea, 'aes'), $2::bytea, $3::bytea, 'aes')},
	'data', 'leak-iv-key', 'initial-vector');
simple('pgp_pub_decrypt with a key that is no key fails',
	q{SELECT pgp_pub_decrypt(pgp_sym_encrypt('x', 'y'), '\x00'::bytea, 'leak-pub-keypw')}, fails => 1);
simple('pgp_pub_decrypt_bytea with a key that is no key fails',
	q{SELECT pgp_pub_decrypt_bytea('\x00'::bytea, '\x00'::bytea, 'leak-pub-bytea-keypw')}, fails => 1);

push @secrets, qw(leak-create-group);
simple('create group', q{CREATE GROUP g1 WITH PASSWORD 'leak-create-group' ROLE app});

# EXECUTE of a statement prepared earlier in the same session.
push @secrets, qw(leak-execute-key);
simple('EXECUTE of a prepared encryption', q{PREPARE enc(text) AS SELECT pgp_sym_encrypt('d', $1);
EXECUTE enc('leak-execute-key');});
push @secrets, qw(leak-execute-comment);
simple('EXECUTE with a comment before the name', q{PREPARE enc2(text) AS SELECT pgp_sym_encrypt('d', $1);
EXECUTE /* c */ enc2('leak-execute-comment');});
push @secrets, qw(leak-i20-exec-in-do);
simple('EXECUTE of a prepared encryption in the string a DO block runs',
	q{PREPARE enc3(text) AS SELECT pgp_sym_encrypt('d', $1);
DO $$ BEGIN EXECUTE 'EXECUTE enc3(''leak-i20-exec-in-do'')'; END $$;});

push @secrets, qw(leak-i20-gexec);
simple('the keyword PASSWORD as a format() argument, run by \\gexec',
	q{SELECT format('ALTER ROLE %I %s %L', 'app', 'PASSWORD', 'leak-i20-gexec') \gexec});
push @secrets, qw(leak-format-placeholder);
simple('the value of PASSWORD %L given as a later format() argument, run by \\gexec',
	q{SELECT format('ALTER ROLE %I PASSWORD %L CONNECTION LIMIT %s', 'app', 'leak-format-placeholder', 5) \gexec});

# A statement built in SQL, its password value joined by || to the
# constant that holds the keyword.
push @secrets, qw(leak-joined-gexec leak-joined-quote-literal);
simple('a password value joined to the constant that opens its quote, run by \\gexec',
	q{SELECT 'ALTER ROLE app PASSWORD ''' || 'leak-joined-gexec' || ''' VALID UNTIL ''infinity''' \gexec});
simple('a password value given by quote_literal() joined to the statement, run by \\gexec',
	q{SELECT 'ALTER ROLE app PASSWORD ' || quote_literal('leak-joined-quote-literal') \gexec});

push @secrets, qw(leak-site-call leak-site-perform);
simple('a site function called by CALL', q{CALL set_secret('app', 'leak-site-call')});
simple('a site function called by PERFORM in PL/pgSQL', q{
DO $$
BEGIN
  PERFORM store_secret('leak-site-perform');
END
$$});

push @secrets, qw(leak-raise);
simple('PL/pgSQL RAISE LOG of a command it built', q{
DO $$
DECLARE
  cmd text := 'ALTER ROLE app PASSWORD ' || quote_literal('leak-raise');
BEGIN
  RAISE LOG 'running: %', cmd;
  EXECUTE cmd;
END
$$});

# A built command that fails: the error's context quotes it.
push @secrets, qw(leak-built-fails);
simple('a command built by PL/pgSQL fails', q{
DO $$
BEGIN
  EXECUTE format('ALTER ROLE %I PASSWORD %L', 'no_such_role', 'leak-built-fails');
END
$$}, fails => 1);

push @secrets, qw(leak-exists leak-syntax leak-bad-option leak-wrong-key leak-right-key);
simple('a role that already exists fails', q{CREATE ROLE app PASSWORD 'leak-exists'}, fails => 1);
simple('a syntax error fails', q{CREATE ROLE r9 WITH WITH PASSWORD 'leak-syntax'}, fails => 1);
simple('a bad option fails',
	q{ALTER ROLE app PASSWORD 'leak-bad-option' VALID UNTIL 'not a time'}, fails => 1);
simple('decryption with a wrong key fails',
	q{SELECT pgp_sym_decrypt(pgp_sym_encrypt('x', 'leak-right-key'), 'leak-wrong-key')}, fails => 1);

# Texts of a record beyond its message and statement.  PL/pgSQL prints the
# command that failed at a position as the record's QUERY (internal_query).
push @secrets, qw(leak-plpgsql-key leak-untill);
$node->safe_psql('postgres', q{
CREATE TABLE vault2 (secret bytea);
CREATE FUNCTION read_vault2() RETURNS text LANGUAGE plpgsql AS $$
DECLARE
  r text;
BEGIN
  SELECT pgp_sym_decrypt(secret, 'leak-plpgsql-key') INTO r FROM vault2;
  RETURN r;
END
$$;
DROP TABLE vault2;
});
simple('a PL/pgSQL function whose table was dropped fails', q{SELECT read_vault2()}, fails => 1);
simple('a typo in a command built by PL/pgSQL fails', q{
DO $$
BEGIN
  EXECUTE format('ALTER ROLE %I PASSWORD %L VALID UNTILL %L', 'app', 'leak-untill', 'infinity');
END
$$}, fails => 1);

# A deadlock: the detail quotes the statement of every process in it.
push @secrets, qw(leak-deadlock-a1 leak-deadlock-b1 leak-deadlock-a2 leak-deadlock-b2);
$node->safe_psql('postgres', q{CREATE TABLE deadlocked (id int PRIMARY KEY, data bytea);
INSERT INTO deadlocked VALUES (1, NULL), (2, NULL)});
{
	my $update = sub {
		my ($id, $key) = @_;
		return "UPDATE deadlocked SET data = pgp_sym_encrypt('x', '$key') WHERE id = $id";
	};
	my $first = $node->background_psql('postgres', on_error_stop => 0);
	my $second = $node->background_psql('postgres', on_error_stop => 0);
	$first->query_safe('BEGIN; ' . $update->(1, 'leak-deadlock-a1'));
	$second->query_safe('BEGIN; ' . $update->(2, 'leak-deadlock-b1'));
	$first->query_until(qr/waiting/, "\\echo waiting\n" . $update->(2, 'leak-deadlock-a2') . ";\n");
	$node->poll_query_until('postgres', 'SELECT count(*) > 0 FROM pg_locks WHERE NOT granted')
	  or die 'the first session never waited';
	$second->query($update->(1, 'leak-deadlock-b2'));
	$first->query('SELECT 1');
	my $errors = $first->{stderr} . $second->{stderr};
	like($errors, qr/ERROR:  deadlock detected/, 'deadlock: one session fails');
	$first->query('ROLLBACK');
	$second->query('ROLLBACK');
	$first->quit;
	$second->quit;
}

# The same, with statements longer than the copy the server keeps of them
# (track_activity_query_size): the detail cuts each inside its list, after
# the key.
push @secrets, qw(leak-cut-a1 leak-cut-b1 leak-cut-a2 leak-cut-b2);
{
	my $update = sub {
		my ($id, $key) = @_;
		return "UPDATE deadlocked SET data = pgp_sym_encrypt('x', '$key' /* " . ('pad ' x 300)
		  . "*/) WHERE id = $id";
	};
	my $first = $node->background_psql('postgres', on_error_stop => 0);
	my $second = $node->background_psql('postgres', on_error_stop => 0);
	$first->query_safe('BEGIN; ' . $update->(1, 'leak-cut-a1'));
	$second->query_safe('BEGIN; ' . $update->(2, 'leak-cut-b1'));
	$first->query_until(qr/waiting/, "\\echo waiting\n" . $update->(2, 'leak-cut-a2') . ";\n");
	$node->poll_query_until('postgres', 'SELECT count(*) > 0 FROM pg_locks WHERE NOT granted')
	  or die 'the first session never waited';
	$second->query($update->(1, 'leak-cut-b2'));
	$first->query('SELECT 1');
	like($first->{stderr} . $second->{stderr}, qr/ERROR:  deadlock detected/, 'cut deadlock: one session fails');
	$first->query('ROLLBACK');
	$second->query('ROLLBACK');
	$first->quit;
	$second->quit;
}

push @secrets, qw(leak-raise-warning);
simple('PL/pgSQL RAISE WARNING of a command it built', q{
DO $$
BEGIN
  RAISE WARNING 'warning of: %', format('ALTER ROLE %I PASSWORD %L', 'app', 'leak-raise-warning');
END
$$});

# Statements below LOG: the server may still parse the statement text, so
# it is never written there; at these levels every statement must still
# run.  The extended protocol logs "parse <unnamed>: ..." at DEBUG2 before
# the text is parsed.
my %limit = (debug2 => 5, debug5 => 7);
for my $level (qw(debug2 debug5))
{
	my ($simple, $bound) = ($limit{$level}, $limit{$level} + 1);
	my $set = "SET log_min_messages = $level; SET log_min_error_statement = debug5;\n";
	push @secrets, "leak-$level-simple", "leak-$level-bound", "leak-$level-data", "leak-$level-key";
	simple("$level: a password statement",
		$set . "ALTER ROLE r1 PASSWORD 'leak-$level-simple' CONNECTION LIMIT $simple");
	simple("$level: a password statement, extended protocol",
		$set . "ALTER ROLE r1 PASSWORD 'leak-$level-bound' CONNECTION LIMIT $bound \\bind \\g");
	my $out = simple("$level: an encryption with bound values",
		$set . q{SELECT pgp_sym_decrypt(pgp_sym_encrypt($1, $2), $2) \bind }
		  . "'leak-$level-data' 'leak-$level-key' \\g");
	is($out, "leak-$level-data", "$level: the encryption with bound values gave its result");
}

# Error messages that quote a piece of the secret of the statement.
push @secrets, qw(leak-unterminated Leakecho2024 leakecho2024 leak-int-key leakunquoted);
simple('an unterminated password fails', q{ALTER ROLE app PASSWORD 'leak-unterminated}, fails => 1);
simple('an undoubled apostrophe in a password fails',
	q{ALTER ROLE app PASSWORD 'O'Leakecho2024!'}, fails => 1);
simple('a key given where a number is wanted fails',
	q{SELECT pgp_sym_encrypt('data', 'leak-int-key'::int::text)}, fails => 1);
simple('an unquoted password fails', q{ALTER ROLE app PASSWORD leakunquoted}, fails => 1);

# The same secret repeated in another text of the record, in another form:
# unquoted in a detail, unescaped, in the context's json, folded beyond
# ASCII by a LATIN1 database.  A name in a masked list is no secret.
$node->safe_psql('postgres', 'CREATE TABLE echo_rows (name text, password text, must text NOT NULL)');
push @secrets, qw(leak-failing-row it's-leak-echo it''s-leak-echo O'Leak-brien-xyz O''Leak-brien-xyz leak-json-echo
  leak-name-key);
bound('a bound password in a failing row fails',
	q{INSERT INTO echo_rows (name, password, must) VALUES ($1, $2, NULL)}, 'annie', 'leak-failing-row');
simple('a doubled apostrophe echoed as one fails',
	q{SELECT pgp_sym_encrypt('d', 'it''s-leak-echo'::int::text)}, fails => 1);
simple('a bound value echoed with one apostrophe fails',
	q{SELECT pgp_sym_encrypt($1::int::text, 'k') \bind 'O''Leak-brien-xyz' \g}, fails => 1);
simple('a key in a json constant fails',
	q{SELECT pgp_sym_encrypt('d', ('{"key": "leak-json-echo", }'::json)->>'key')}, fails => 1);
simple('a name in a masked list fails',
	q{SELECT pgp_sym_encrypt(secret_col, 'leak-name-key') FROM echo_rows}, fails => 1);
# A LATIN1 locale, where the test root has one (tools/pgenv makes it).
my ($latin1_locale) = grep { /^fr_FR\.iso88591$/i } split /\n/, `locale -a`;
if ($latin1_locale)
{
	$node->safe_psql('postgres',
		"CREATE DATABASE echo_latin1 ENCODING 'LATIN1' LOCALE '$latin1_locale' TEMPLATE template0");
	# \xc9 is É in LATIN1, which the database's parser folds to \xe9, é.
	push @secrets, "\xc9Leakfold2024", "\xe9leakfold2024", "\xc3\x89Leakfold2024", "\xc3\xa9leakfold2024";
	my ($ret, $out, $err) = $node->psql('echo_latin1',
		"SET client_encoding = 'UTF8';\nALTER ROLE app PASSWORD 'O'\xc3\x89Leakfold2024!'");
	isnt($ret, 0, 'a LATIN1 database folds a piece of a password: fails as it should');
}

# As SQL reads them: comments between the words, quoted and qualified
# names, the keyword right after an apostrophe, values that go on past an
# apostrophe.  Each record is looked for, masked, in every log file.
my @as_read = (
	[ 'comment between the words', q{CREATE/**/ROLE lx2 PASSWORD 'leak-comment-words'},
		[qw(leak-comment-words)], qr{CREATE/\*\*/ROLE lx2 PASSWORD\*+} ],
	[ 'line comment between the words', qq{ALTER -- note\nROLE lx1 PASSWORD 'leak-line-comment'},
		[qw(leak-line-comment)], qr{ROLE lx1 PASSWORD\*{20}} ],
	[ 'keyword right after an apostrophe', q{ALTER ROLE lx1 VALID UNTIL 'infinity'PASSWORD 'leak-after-apostrophe'},
		[qw(leak-after-apostrophe)], qr{'infinity'PASSWORD\*+} ],
	[ 'escape string', q{ALTER ROLE lx1 PASSWORD E'leak-escape\' leak-escape-tail'},
		[ 'leak-escape', 'leak-escape-tail' ], qr{ALTER ROLE lx1 PASSWORD\*{20}} ],
	[ 'dollar quotes', q{ALTER ROLE lx1 PASSWORD $t$leak-dollar'A' leak-dollar-tail$t$},
		[ 'leak-dollar', 'leak-dollar-tail' ], qr{ALTER ROLE lx1 PASSWORD\*{20}} ],
	[ 'dollar quotes, tags in two letter cases', q{ALTER ROLE lx1 PASSWORD $T$leak-dcase'A' $t$ leak-dcase-tail$T$},
		[ 'leak-dcase', 'leak-dcase-tail' ], qr{ALTER ROLE lx1 PASSWORD\*{20}} ],
	[ 'comment before the value', q{ALTER ROLE lx1 PASSWORD /* 'old' */ 'leak-after-comment'},
		[qw(leak-after-comment)], qr{ALTER ROLE lx1 PASSWORD\*{20}} ],
	[ 'standard_conforming_strings off',
		qq{SET standard_conforming_strings = off;\nALTER ROLE lx1 PASSWORD 'leak-scs-off\\' leak-scs-tail';\nRESET standard_conforming_strings},
		[ 'leak-scs-off', 'leak-scs-tail' ], qr{ALTER ROLE lx1 PASSWORD\*{20}} ],
	[ 'function, comment before the list', q{SELECT pgp_sym_encrypt/**/('leak-fc-data', 'leak-fc-key')},
		[qw(leak-fc-data leak-fc-key)], qr{SELECT pgp_sym_encrypt/\*\*/\(\*+\)} ],
	[ 'function, quoted and qualified', q{SELECT public."pgp_sym_encrypt"('leak-fq-data', 'leak-fq-key')},
		[qw(leak-fq-data leak-fq-key)], qr{SELECT public\W+pgp_sym_encrypt\W+\(\*+\)} ],
	[ 'change_password, quoted', q{SELECT "change_password"('app', 'leak-cq-old', 'leak-cq-new')},
		[qw(leak-cq-old leak-cq-new)], qr{SELECT \W+change_password\W+\(\*+\)} ],
	[ 'function, escape string in the list', q{SELECT pgp_sym_encrypt(E'leak-fe-data\')', 'leak-fe-key')},
		[qw(leak-fe-data leak-fe-key)], qr{SELECT pgp_sym_encrypt\(\*{20,}\)} ],
	[ 'function, dollar quotes in the list', q{SELECT pgp_sym_encrypt($$leak-fd-data)$$, 'leak-fd-key')},
		[qw(leak-fd-data leak-fd-key)], qr{SELECT pgp_sym_encrypt\(\*{20,}\)} ],
	[ 'function, dollar quotes, tags in two letter cases',
		q{SELECT pgp_sym_encrypt($T$leak-fdc-data'x' $t$ )leak-fdc-tail$T$, 'leak-fdc-key')},
		[qw(leak-fdc-data leak-fdc-tail leak-fdc-key)], qr{SELECT pgp_sym_encrypt\(\*{20,}\)} ],
	[ 'site function, quoted and qualified, a comment before the list',
		q{CALL public."set_secret"/* c */('app', 'leak-site-quoted')},
		[qw(leak-site-quoted)], qr{CALL public\W+set_secret\W+/\* c \*/\(\*+\)} ],
	[ 'function, quoted identifier in the list',
		q{SELECT pgp_sym_encrypt("a)b".x, 'leak-fi-key') FROM (SELECT 'd'::text AS x) AS "a)b"},
		[qw(leak-fi-key)], qr{SELECT pgp_sym_encrypt\(\*{20,}\) FROM} ],
);
for my $c (@as_read)
{
	my ($case, $sql, $secrets) = @$c;
	push @secrets, @$secrets;
	simple($case, $sql);
}
push @secrets, qw(leak-fb-data leak-fb-key);
bound('function, quoted and qualified, bound',
	q{SELECT "public"."pgp_sym_encrypt"($1, $2)}, 'leak-fb-data', 'leak-fb-key');

# auto_explain's json and yaml plans: the first bound value follows a double
# quote, and the query text is a json string, where a line end reads \n.
push @secrets, qw(leak-json-data leak-json-key leak-yaml-ml-data leak-yaml-ml-key);
simple('auto_explain json, bound values', q{SET auto_explain.log_format = json;
SELECT pgp_sym_encrypt($1, $2) AS json_bound \bind 'leak-json-data' 'leak-json-key' \g});
simple('auto_explain yaml, a call over several lines', q{SET auto_explain.log_format = yaml;
SELECT pgp_sym_encrypt
	('leak-yaml-ml-data',
	 'leak-yaml-ml-key') AS yaml_ml});

# Connection strings: dblink to a loopback port where no server listens,
# the error and its statement; a subscription with connect = false; one to a
# real publisher, which authenticates the password over TCP; and
# primary_conninfo, whose new value the postmaster logs at the reload.
my $closed = PostgreSQL::Test::Cluster::get_free_port();
push @secrets, 'leak-dblink-1', 'leak-dblink-2', 'leak dblink 3', 'leak-dblink-bound';
simple('dblink_connect to a closed port fails',
	"SELECT dblink_connect('c1', 'host=127.0.0.1 port=$closed user=app password=leak-dblink-1 dbname=postgres')",
	fails => 1);
simple('dblink with a URI to a closed port fails',
	"SELECT * FROM dblink('postgresql://app:leak-dblink-2\@127.0.0.1:$closed/postgres', 'SELECT 1') AS t(x int)",
	fails => 1);
simple('dblink_exec with a quoted password fails',
	"SELECT dblink_exec('hostaddr=127.0.0.1 port=$closed password=''leak dblink 3''', 'SELECT 1')", fails => 1);
bound('dblink_connect with a bound connection string fails', q{SELECT dblink_connect($1)},
	"host=127.0.0.1 port=$closed password=leak-dblink-bound");
# A text with a connection string's word: its bound values may be the
# password itself.
push @secrets, qw(leak-dblink-part leak-column-bound);
bound('dblink_connect with a bound password fails',
	"SELECT dblink_connect('host=127.0.0.1 port=$closed password=' || \$1)", 'leak-dblink-part');
simple('a table with a password column', 'CREATE TABLE accounts (name text, password text)');
bound('a bound value for a password column', q{INSERT INTO accounts (name, password) VALUES ($1, $2)},
	'app', 'leak-column-bound');

# The application's own secrets: columns of hushlet.mask_columns, settings
# of hushlet.mask_settings (both by their default lists), shell commands,
# and keys handed to a call apart from its argument list.
$node->safe_psql('postgres', q{
CREATE TABLE app_users (id int, name text, password_hash text, extra text);
CREATE TABLE app_docs (doc jsonb);
});
push @secrets, qw(leak-col-1 leak-col-2 leak-col-3 leak-col-json leak-col-upd leak-col-where
  leak-col-exec leak-col-copy);
simple('INSERT of a password column, literals',
	q{INSERT INTO app_users (id, name, password_hash) VALUES (1, 'ann', 'leak-col-1')});
simple('INSERT of several rows', q{INSERT INTO app_users (id, name, password_hash)
VALUES (2, 'bob', 'leak-col-2'), (3, 'cy', 'leak-col-3')});
simple('a json member of that name',
	q{INSERT INTO app_docs VALUES ('{"user": "ann", "password": "leak-col-json"}')});
simple('UPDATE of a password column', q{UPDATE app_users SET password_hash = md5('leak-col-upd') WHERE id = 1});
simple('a comparison with a password column', q{SELECT id FROM app_users WHERE password_hash = 'leak-col-where'});
simple('EXECUTE of a prepared INSERT into a password column',
	q{PREPARE ins_user(int, text, text) AS INSERT INTO app_users (id, name, password_hash) VALUES ($1, $2, $3);
EXECUTE ins_user(4, 'dee', 'leak-col-exec')});
simple('a bad row of COPY into a password column fails',
	qq{COPY app_users (id, name, password_hash) FROM STDIN;\n101\tann\tleak-col-copy\textra\n\\.\n}, fails => 1);

push @secrets, qw(leak-set-role leak-set-db leak-set-session leak-set-config leak-set-archive
  leak-set-passphrase);
simple('ALTER ROLE ... SET of a secret setting', q{ALTER ROLE app SET myapp.api_key = 'leak-set-role'});
simple('ALTER DATABASE ... SET of a secret setting', q{ALTER DATABASE postgres SET myapp.secret TO 'leak-set-db'});
simple('SET of a secret setting', q{SET myapp.db_password = 'leak-set-session'; SHOW myapp.db_password});
simple('set_config of a secret setting', q{SELECT set_config('myapp.token', 'leak-set-config', false)});
simple('ALTER SYSTEM SET archive_command',
	q{ALTER SYSTEM SET archive_command = 'PGPASSWORD=leak-set-archive psql -c "select 1"'});
simple('ALTER SYSTEM SET ssl_passphrase_command',
	q{ALTER SYSTEM SET ssl_passphrase_command = 'echo leak-set-passphrase'});
$node->reload;
$node->poll_query_until('postgres', q{SELECT setting <> '' FROM pg_settings WHERE name = 'archive_command'})
  or die 'archive_command was not reloaded';
simple('the settings reset', 'ALTER SYSTEM RESET archive_command; ALTER SYSTEM RESET ssl_passphrase_command');
$node->reload;

push @secrets, qw(leak-shell-pg leak-shell-token leak-shell-curl);
simple('COPY TO PROGRAM with PGPASSWORD',
	q{COPY (SELECT 1) TO PROGRAM 'PGPASSWORD=leak-shell-pg cat > /dev/null'});
simple('COPY TO PROGRAM that fails',
	q{COPY (SELECT 1) TO PROGRAM 'MY_TOKEN=leak-shell-token sh -c "exit 3"'}, fails => 1);
simple('COPY FROM PROGRAM, curl form',
	q{COPY app_users (id) FROM PROGRAM 'true -u bob:leak-shell-curl'});

push @secrets, qw(leak-apart-using leak-apart-var leak-apart-cte leak-apart-default leak-apart-trigger);
simple('a key through EXECUTE ... USING', q{
DO $$
DECLARE r bytea;
BEGIN
  EXECUTE 'SELECT pgp_sym_encrypt(''d'', $1)' INTO r USING 'leak-apart-using';
END
$$});
simple('a key through a variable', q{
DO $$
DECLARE k text := 'leak-apart-var';
BEGIN
  PERFORM pgp_sym_encrypt('d', k);
END
$$});
simple('a key through a CTE', q{WITH k(v) AS (VALUES ('leak-apart-cte')) SELECT pgp_sym_encrypt('d', k.v) FROM k});
simple('a key through a parameter default', q{
CREATE FUNCTION enc_default(d text, k text DEFAULT 'leak-apart-default') RETURNS bytea
  LANGUAGE sql AS $$ SELECT pgp_sym_encrypt(d, k) $$;
SELECT enc_default('d') IS NOT NULL});
simple('a key through a trigger argument', q{
CREATE TABLE enc_rows (d text, c bytea);
CREATE FUNCTION enc_trigger() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN NEW.c := pgp_sym_encrypt(NEW.d, TG_ARGV[0]); RETURN NEW; END $$;
CREATE TRIGGER enc_rows BEFORE INSERT ON enc_rows FOR EACH ROW EXECUTE FUNCTION enc_trigger('leak-apart-trigger');
INSERT INTO enc_rows (d) VALUES ('x')});

my $publisher = hushlet_node('leak_sweep_publisher', <<EOC, allows_streaming => 'logical');
listen_addresses = '127.0.0.1'
password_encryption = 'scram-sha-256'
EOC
my $pub_port = $publisher->port;
{
	my $hba = $publisher->data_dir . '/pg_hba.conf';
	my $rest = slurp_file($hba);
	open(my $fh, '>', $hba) or die "cannot write $hba: $!";
	print $fh "host all rep 127.0.0.1/32 scram-sha-256\nhost replication rep 127.0.0.1/32 scram-sha-256\n", $rest;
	close $fh;
	$publisher->reload;
}
$publisher->safe_psql('postgres', q{
CREATE ROLE rep LOGIN REPLICATION PASSWORD 'leak-sub-real';
CREATE TABLE shipped (id int PRIMARY KEY);
GRANT SELECT ON shipped TO rep;
INSERT INTO shipped VALUES (1);
CREATE PUBLICATION pub FOR TABLE shipped;
});
push @secrets, 'leak-sub-real', 'leak-sub-later', 'leak-conninfo';
simple('a table for the subscription', 'CREATE TABLE shipped (id int PRIMARY KEY)');
simple('a subscription to a real publisher',
	"CREATE SUBSCRIPTION sub_real CONNECTION 'host=127.0.0.1 port=$pub_port user=rep password=leak-sub-real dbname=postgres' PUBLICATION pub");
$node->wait_for_subscription_sync($publisher, 'sub_real');
is($node->safe_psql('postgres', 'SELECT count(*) FROM shipped'), 1, 'the subscription copied the table');
simple('a subscription with connect = false',
	"CREATE SUBSCRIPTION sub_later CONNECTION 'host=127.0.0.1 port=$pub_port user=rep password=''leak-sub-later''' "
	  . 'PUBLICATION pub WITH (connect = false)');
simple('primary_conninfo by ALTER SYSTEM',
	"ALTER SYSTEM SET primary_conninfo = 'host=127.0.0.1 port=$closed user=rep password=leak-conninfo'");
$node->reload;
$node->poll_query_until('postgres', q{SELECT setting <> '' FROM pg_settings WHERE name = 'primary_conninfo'})
  or die 'primary_conninfo was not reloaded';
simple('primary_conninfo reset', 'ALTER SYSTEM RESET primary_conninfo');
$node->reload;

# psql's \password, at a terminal: psql sends ALTER USER with the SCRAM
# verifier it computed; the password itself never leaves the client.
SKIP:
{
	skip 'IO::Pty is needed to drive psql at a terminal', 2
	  unless eval { require IO::Pty; 1 };
	push @secrets, 'leak-psql-password';
	# psql reads the password from its terminal (a pty here), after each
	# prompt, as typed.
	my ($in, $out) = ('', '');
	my $timer = IPC::Run::timeout(60);
	my $psql = IPC::Run::start(
		[ 'psql', '-X', '-d', $node->connstr('postgres') ],
		'<pty<', \$in, '>pty>', \$out, $timer);
	my $typed = sub {
		my ($line, $until) = @_;
		$in .= $line;
		eval { pump_until($psql, $timer, \$out, $until) }
		  or die "psql at the terminal said: $out";
	};
	$typed->("\\password app\n", qr/Enter new password for user "app": /);
	$typed->("leak-psql-password\n", qr/Enter it again: /);
	# Typed ahead, the next line would be flushed with the prompt's input.
	$typed->("leak-psql-password\n", qr/Enter it again: .*postgres=# /s);
	$typed->("SELECT 'password ' || 'set';\n", qr/password set/);
	$in .= "\\q\n";
	$psql->finish;
	my $verifier = $node->safe_psql('postgres',
		q{SELECT rolpassword FROM pg_authid WHERE rolname = 'app'});
	like($verifier, qr/^SCRAM-SHA-256\$/, '\password set a SCRAM verifier');
	push @secrets, $verifier, ($verifier =~ /^SCRAM-SHA-256\$[^:]+:([^\$]+)\$([^:]+):(.+)$/);
}

# Nothing but the secret: SQL that holds none stays as it was sent.
$node->safe_psql('postgres', q{
CREATE FUNCTION set_account_pw(password text) RETURNS void LANGUAGE plpgsql AS $f$
DECLARE p text := set_account_pw.password;
BEGIN
  UPDATE accounts SET password = p WHERE name = 'bob' AND 1 / (length(p) - length(p)) = 1;
END $f$;
});
push @secrets, qw(leak-i20-upd leak-i20-gui leak-i20-head leak-i20-tail leak-i20-tab leak-i20-ctx);
bound('assignment of a bound password', q{UPDATE accounts SET password = $1 WHERE name = $2},
	'leak-i20-upd', 'bob');
simple('a comment holding password=', q{/* password= */ GRANT readers TO lx1});
simple('a role laid out as GUI tools write it',
	"CREATE ROLE lx_gui WITH\n\tLOGIN\n\tPASSWORD 'leak-i20-gui'\n\tVALID UNTIL 'infinity';");
simple('a password expression fails',
	q{ALTER ROLE lx1 WITH PASSWORD 'leak-i20-head' || 'leak-i20-tail'}, fails => 1);
simple('dblink with an E string fails',
	qq{SELECT dblink_connect('c9', E'host=127.0.0.1 port=$closed\\tpassword=leak-i20-tab dbname=postgres')},
	fails => 1);
bound('a PL/pgSQL assignment of a bound password fails', q{SELECT set_account_pw(password => $1)}, 'leak-i20-ctx');
for my $format (qw(text json yaml xml))
{
	push @secrets, "leak-i20-plan-$format";
	simple("$format plan of a bound password",
		"SET auto_explain.log_format = $format; SELECT name FROM accounts WHERE password = \$1 \\bind "
		  . "'leak-i20-plan-$format' \\g");
}

my %by_kind = %{ logs_by_kind($node) };
is_deeply([ sort keys %by_kind ], [qw(csv json log)], 'all three log files written');

for my $kind (sort keys %by_kind)
{
	my $text = $by_kind{$kind};
	my @leaks = grep { index($text, $_) >= 0 } @secrets;
	is_deeply(\@leaks, [], "$kind: no secret in the log");
	# The records are there, masked: the sweep saw what it swept.
	like($text, qr/Parameters: \$1 = '\*{17}', \$2 = '\*{16}'/, "$kind: bound values are listed, masked");
	like($text, qr/Query Text: SELECT pgp_sym_decrypt\(/, "$kind: auto_explain logged the plans");
	like($text, qr/Query.Parameters\W+\$1 = '\*{14}', \$2 = '\*{13}'/,
		"$kind: auto_explain's json plan is there, its values masked");
	like($text, qr/Query.Text\W+SELECT pgp_sym_encrypt[\\nt\s]*\(\*+\) AS yaml_ml/,
		"$kind: auto_explain's yaml plan is there, its call masked");
	like($text, qr/running: ALTER ROLE app PASSWORD\*+/, "$kind: the RAISE LOG record is there");
	like($text, qr/ALTER USER \W*app\W* PASSWORD\*{100,}/, "$kind: the ALTER USER of \\password is there");
	# The constants of format()'s list are masked there, since which is the
	# password cannot be told, and so wherever the record repeats them.
	like($text, qr/SQL statement \W+ALTER ROLE \*{12} PASSWORD\*+/,
		"$kind: the context of the failed built command is there, masked");
	like($text, qr/pgp_sym_decrypt\(\*+\)\s+FROM vault2/,
		"$kind: the QUERY of the function whose table was dropped is there, masked");
	like($text, qr/ALTER ROLE app PASSWORD\*+ VALID UNTILL '\*{8}'/,
		"$kind: the QUERY of the built command with a typo is there, masked");
	my @processes = $text =~ /Process \d+: UPDATE deadlocked SET data = pgp_sym_encrypt\(\*+\) WHERE id = \d/g;
	cmp_ok(scalar @processes, '>=', 2, "$kind: the deadlock detail quotes both statements, masked");
	# The first list is masked to the end of the detail, the second statement with it.
	like($text, qr/Process \d+: UPDATE deadlocked SET data = pgp_sym_encrypt\(\*{1500,}/,
		"$kind: the deadlock detail of statements cut inside their lists is there, masked to its end");
	like($text, qr/warning of: ALTER ROLE app PASSWORD\*+/, "$kind: the RAISE WARNING record is there");
	like($text, qr/SELECT name FROM users WHERE name = \$1 AND pw = crypt\(\*{6}\)/,
		"$kind: the application's login is there");
	like($text, qr/Parameters: \$1 = '\*{3}', \$2 = '\*{13}'/, "$kind: with its values masked");
	like($text, qr/SELECT crypt\(\*+\) IS NOT NULL/, "$kind: crypt with literals is there, masked");
	like($text, qr/SELECT hmac\(\*+\)/, "$kind: so is hmac");
	like($text, qr/decrypt\(\*+\), 'UTF8'\)/, "$kind: so are encrypt and decrypt");
	like($text, qr/SELECT decrypt_iv\(\*+\)/, "$kind: so are encrypt_iv and decrypt_iv");
	like($text, qr/SELECT pgp_pub_decrypt\(\*+\)/, "$kind: so is pgp_pub_decrypt");
	like($text, qr/SELECT pgp_pub_decrypt_bytea\(\*+\)/, "$kind: so is pgp_pub_decrypt_bytea");
	like($text, qr/CREATE GROUP g1 WITH PASSWORD\*+ ROLE app/, "$kind: CREATE GROUP is there, masked");
	like($text, qr/EXECUTE enc\(\*{18}\)/, "$kind: the EXECUTE is there, masked");
	like($text, qr{EXECUTE /\* c \*/ enc2\(\*{22}\)}, "$kind: so is one with a comment");
	like($text, qr/DO \$\$ BEGIN EXECUTE 'EXECUTE enc3\(\*{23}\)'; END \$\$/,
		"$kind: so is one in the string that a DO block runs");
	like($text, qr/SELECT format\('ALTER ROLE %I %s %L', 'app', 'PASSWORD', \*{16}\)/,
		"$kind: the SELECT whose row \\gexec runs, its value masked");
	like($text, qr/SELECT 'ALTER ROLE app PASSWORD\*+ VALID UNTIL ''infinity'''/,
		"$kind: the SELECT that joins the value to its quote is there, masked to the value's end");
	like($text, qr/SELECT 'ALTER ROLE app PASSWORD\*{40,}/,
		"$kind: so is the one that joins quote_literal()");
	like($text, qr/CALL set_secret\(\*+\)/, "$kind: the CALL of a site function is there, masked");
	like($text, qr/PERFORM store_secret\(\*+\)/, "$kind: so is the PERFORM");
	for my $level (qw(debug2 debug5))
	{
		my ($simple, $bound) = ($limit{$level}, $limit{$level} + 1);
		like($text, qr/statement: ALTER ROLE r1 PASSWORD\*+ CONNECTION LIMIT $simple/,
			"$kind: $level: the password statement is logged");
		like($text, qr/parse <unnamed>: ALTER ROLE r1 PASSWORD\*+ CONNECTION LIMIT $bound/,
			"$kind: $level: the DEBUG record of the extended-protocol parse is there, masked");
	}
	like($text, qr/parse <unnamed>: SELECT pgp_sym_decrypt\(\*+\)/,
		"$kind: so is that of the bound encryption");
	like($text, qr/unterminated quoted string at or near [\\"]+\*{18}[\\"]/,
		"$kind: the unterminated password's echo is masked");
	like($text, qr/unrecognized role option [\\"]+\*{12}[\\"]/,
		"$kind: the lowered piece of a password is masked");
	like($text, qr/invalid input syntax for type integer: [\\"]+\*{12}[\\"]/,
		"$kind: a key quoted by a conversion error is masked");
	like($text, qr/syntax error at or near [\\"]+\*{12}[\\"]/,
		"$kind: an unquoted password quoted by a syntax error is masked");
	like($text, qr/format\('ALTER ROLE %I PASSWORD\*+', 'app', \*{25}, 5\)/,
		"$kind: the format() argument of PASSWORD %L, masked, the others kept");
	like($text, qr/Failing row contains \(\*{5}, \*{16}, null\)/, "$kind: the failing row, its password masked");
	like($text, qr/invalid input syntax for type integer: [\\"]+\*{14}[\\"]/,
		"$kind: the unescaped echo of a key is masked");
	like($text, qr/invalid input syntax for type integer: [\\"]+\*{16}[\\"]/,
		"$kind: the bound value echoed with one apostrophe is masked");
	like($text, qr/JSON data, line 1: \*{27}/, "$kind: the json that the context quotes is masked");
	like($text, qr/column [\\"]+secret_col[\\"]+ does not exist/, "$kind: a name in a masked list stays");
	like($text, qr/unrecognized role option [\\"]+\*{13}[\\"]/, "$kind: the piece folded by LATIN1 is masked")
	  if $latin1_locale;

	like($text, $_->[3], "$kind: $_->[0]: the record is there, masked") for @as_read;
	like($text, qr/Parameters: \$1 = '\*{12}', \$2 = '\*{11}'/,
		"$kind: the bound values of the quoted and qualified call are listed, masked");
	like($text, qr/CREATE SERVER s2 FOREIGN DATA WRAPPER postgres_fdw OPTIONS \(host '127\.0\.0\.1', password\*+/,
		"$kind: the server's password option is masked");
	like($text, qr/ALTER SERVER remote OPTIONS \(ADD password\*+/, "$kind: so is one added by ALTER SERVER");
	like($text, qr/could not establish connection/, "$kind: dblink's error is there");
	like($text, qr/dblink_connect\('c1', 'host=127\.0\.0\.1 port=$closed user=app password=\*{13} dbname=postgres'\)/,
		"$kind: dblink's statement, its password masked");
	like($text, qr{postgresql://app:\*{13}\@127\.0\.0\.1:$closed/postgres}, "$kind: a URI's password masked");
	like($text, qr/Parameters: \$1 = 'host=127\.0\.0\.1 port=$closed password=\*{17}'/,
		"$kind: a bound connection string, its password masked");
	like($text, qr/Parameters: \$1 = '\*{16}'/,
		"$kind: the bound password of a connection string is there, masked");
	like($text, qr/Parameters: \$1 = '\*{3}', \$2 = '\*{17}'/,
		"$kind: so are the bound values of a statement with a password column");
	like($text, qr/CONNECTION 'host=127\.0\.0\.1 port=$pub_port user=rep password=\*{13} dbname=postgres' PUBLICATION pub/,
		"$kind: the subscription to the real publisher");
	like($text, qr/logical replication apply worker for subscription \W+sub_real\W+ has started/,
		"$kind: its apply worker is there");
	like($text, qr/password=\*{18}' PUBLICATION pub WITH \(connect = false\)/,
		"$kind: the subscription with connect = false");
	like($text, qr/VALUES \(2, 'bob', \*{12}\), \(3, 'cy', \*{12}\)/, "$kind: the rows of the INSERT, masked");
	like($text, qr/EXECUTE ins_user\(\*+\)/, "$kind: the EXECUTE of the prepared INSERT, masked");
	like($text, qr/COPY app_users, line 1: \W+\*+\W+/, "$kind: the COPY's bad row, masked");
	like($text, qr/ALTER ROLE app SET myapp\.api_key = \*{15}/, "$kind: the ALTER ROLE ... SET, masked");
	like($text, qr/parameter \W+archive_command\W+ changed to \W+\*{20,}/, "$kind: the reload line of archive_command, masked");
	like($text, qr/TO PROGRAM 'PGPASSWORD=\*{13} cat/, "$kind: COPY TO PROGRAM, masked");
	like($text, qr/program \W+MY_TOKEN=\*{16} sh/, "$kind: the failed program's message, masked");
	like($text, qr/USING \*{18};/, "$kind: the USING list, masked");
	like($text, qr/EXECUTE FUNCTION enc_trigger\(\*{20}\)/, "$kind: the trigger's argument, masked");
	like($text, qr/parameter \W+primary_conninfo\W+ changed to \W+host=127\.0\.0\.1 port=$closed user=rep password=\*{13}/,
		"$kind: the postmaster's reload line, masked");

	like($text, qr/UPDATE accounts SET password = \$1 WHERE name = \$2/,
		"$kind: the assignment of a bound password keeps its clauses");
	like($text, qr/Parameters: \$1 = '\*{12}', \$2 = '\*{3}'/, "$kind: its values masked");
	like($text, qr{statement: /\* password= \*/ GRANT readers TO lx1},
		"$kind: a comment holding password= hides nothing");
	like($text, qr/PASSWORD\*{15}(?:\n\t*|\\n\\t)VALID UNTIL 'infinity'/,
		"$kind: the clause after a tab-laid password stays");
	like($text, qr/WITH PASSWORD\*{33}/, "$kind: a password expression masked whole");
	like($text, qr/SQL statement \W+UPDATE accounts SET password = \S+ WHERE name = 'bob' AND 1 \/ \(length/,
		"$kind: the context of the PL/pgSQL assignment keeps its SQL");
	like($text, qr/Query.Text\W+SELECT name FROM accounts WHERE password = \$1/,
		"$kind: a plan's query text keeps its SQL");
	my @plan_values = $text =~ /Query.Parameters\W+\$1 = '\*{18}'/g;
	cmp_ok(scalar @plan_values, '>=', 2, "$kind: the plans' bound passwords are listed, masked");
	like($text, qr/Query-Parameters>\$1 = '\*{17}'/, "$kind: so is the xml plan's");
}

$node->stop;
my $pub_log = slurp_file($publisher->logfile);
is_deeply([ grep { index($pub_log, $_) >= 0 } @secrets ], [], 'the publisher logged no secret either');
$publisher->stop;
done_testing();
