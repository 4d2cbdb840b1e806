# Real statements under full statement logging: the masked texts reach the
# stderr, csvlog and jsonlog files, and no password or key given in them
# appears anywhere in the log files, errors included.
use strict;
use warnings FATAL => 'all';

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use HushletTest;

requires_companion();

my $node = hushlet_node('log_files', <<EOC);
logging_collector = on
log_destination = 'stderr,csvlog,jsonlog'
log_directory = 'log'
log_statement = all
log_min_duration_statement = 0
EOC

$node->safe_psql('postgres', q{
CREATE EXTENSION pgcrypto;
CREATE FUNCTION change_password(who text, old text, new text) RETURNS text
  LANGUAGE sql AS $$ SELECT 'changed' $$;
});

# Each statement carries secrets of its own (the words with "sec-").
my @statements = (
	q{CREATE ROLE app LOGIN PASSWORD 'sec-create-role' VALID UNTIL 'infinity'},
	q{ALTER USER app PASSWORD 'sec-alter-user'},
	q{SELECT pgp_sym_decrypt(pgp_sym_encrypt('sec-data', 'sec-key-1'), 'sec-key-1')},
	q{SELECT pgp_sym_decrypt_bytea(pgp_sym_encrypt_bytea('\x01'::bytea, 'sec-key-2'), 'sec-key-2')},
	q{SELECT change_password('app', 'sec-old', 'sec-new')},
);
# Statements that fail; the server prints each beside its error.
my @failing = (
	q{CREATE ROLE app PASSWORD 'sec-exists'},             # role already exists
	q{CREATE ROLE bad WITH WITH PASSWORD 'sec-syntax'},   # syntax error
	q{ALTER ROLE app PASSWORD 'sec-option' NOSUCHOPTION}, # unknown option
	q{SELECT pgp_sym_decrypt(pgp_sym_encrypt('sec-x', 'sec-key-3'), 'sec-wrong-key')},
);

$node->safe_psql('postgres', $_) for @statements;
# Several statements in one text, as administration tools send them.
$node->command_ok(
	[ 'psql', '-X', '-d', 'postgres', '-c',
		q{CREATE ROLE a1 PASSWORD 'sec-first'; CREATE ROLE a2 PASSWORD 'sec-second'; GRANT a1 TO a2} ],
	'several statements in one text');
for my $sql (@failing)
{
	my ($ret) = $node->psql('postgres', $sql);
	isnt($ret, 0, "fails: $sql");
}

my %by_kind = %{ logs_by_kind($node) };
is_deeply([ sort keys %by_kind ], [qw(csv json log)], 'all three log files written');

for my $kind (sort keys %by_kind)
{
	my $text = $by_kind{$kind};
	my @leaks = $text =~ /(sec-[\w-]+)/g;
	is_deeply(\@leaks, [], "$kind: no secret in the log");
	like($text, qr/PASSWORD\*{18} VALID UNTIL 'infinity'/,
		"$kind: a password clause is masked in place");
	like($text, qr/pgp_sym_decrypt\(pgp_sym_encrypt\(\*+\), 'sec|pgp_sym_decrypt\(\*+\)/,
		"$kind: argument lists are masked");
	like($text, qr/role \W+app\W+ already exists/, "$kind: the error itself is logged");
}

like($by_kind{log}, qr/ERROR:  role "app" already exists\n.*STATEMENT:  CREATE ROLE app PASSWORD\*{13}\n/,
	'stderr: the statement printed beside an error is masked');
like($by_kind{log}, qr/statement: CREATE ROLE a1 PASSWORD\*{12}; CREATE ROLE a2 PASSWORD\*{13}; GRANT a1 TO a2\n/,
	'stderr: every password clause of a text of several statements is masked');
like($by_kind{json}, qr/"statement":"CREATE ROLE app PASSWORD\*{13}"/,
	'jsonlog: the statement field is masked');

$node->stop;
done_testing();
