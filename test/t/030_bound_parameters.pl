# Bound parameters: with the extended protocol the values travel beside the
# statement, and the server lists them in the record's detail and in the
# context of errors.  In records of a credential statement every listed
# value is masked; other records keep them.
use strict;
use warnings FATAL => 'all';

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use HushletTest;

requires_companion();

my $node = hushlet_node('bound_parameters', <<EOC);
log_statement = all
log_min_duration_statement = 0
log_parameter_max_length = -1
log_parameter_max_length_on_error = -1
EOC

$node->safe_psql('postgres', q{
CREATE EXTENSION pgcrypto;
CREATE FUNCTION change_password(who text, old text, new text) RETURNS text
  LANGUAGE sql AS $$ SELECT 'changed' $$;
});

## A real extended-protocol client: psql's \bind

sub run_bound
{
	my ($sql) = @_;
	my $offset = -s $node->logfile;
	my ($ret, $out, $err) = $node->psql('postgres', $sql);
	return ($ret, $err, log_since($node, $offset));
}

my ($ret, $err, $log) = run_bound(
	q{SELECT pgp_sym_decrypt(pgp_sym_encrypt($1, $2), $2) \bind 'bound-data' 'bound-key' \g});
is($ret, 0, 'encryption with bound values runs');
like($log, qr/execute <unnamed>: SELECT pgp_sym_decrypt\(\*+\) *\n.*DETAIL:  Parameters: \$1 = '\*{10}', \$2 = '\*{9}'\n/,
	'the execute record lists the values masked, names and apostrophes kept');
like($log, qr/bind <unnamed>: .*\n.*DETAIL:  Parameters: \$1 = '\*{10}', \$2 = '\*{9}'\n/,
	'so does the duration record of the bind');
unlike($log, qr/bound-/, 'no bound value reaches the log');

($ret, $err, $log) = run_bound(
	q{SELECT change_password($1, $2, $3) \bind 'app' 'bound-old' 'bound-new' \g});
like($log, qr/Parameters: \$1 = '\*{3}', \$2 = '\*{9}', \$3 = '\*{9}'\n/,
	'change_password: every value is masked, the role name too');

($ret, $err, $log) = run_bound(q{SELECT length($1) \bind 'visible-value' \g});
like($log, qr/Parameters: \$1 = 'visible-value'\n/,
	'a statement that is no credential text keeps its values');

($ret, $err, $log) = run_bound(
	q{SELECT pgp_sym_decrypt(pgp_sym_encrypt('x', $1), $2) \bind 'bound-right' 'bound-wrong' \g});
isnt($ret, 0, 'decryption with the wrong key fails');
like($log, qr/ERROR:  Wrong key or corrupt data\n.*CONTEXT:  unnamed portal with parameters: \$1 = '\*{11}', \$2 = '\*{11}'\n.*STATEMENT:  SELECT pgp_sym_decrypt\(\*+\)/,
	'the error context lists the values masked');
like($err, qr/CONTEXT:  unnamed portal with parameters: \$1 = '\*{11}'/,
	'the client gets the same masked context');
unlike($log, qr/bound-/, 'no bound value of the failing call reaches the log');

# Values cut short by the server end in "..." inside the apostrophes.
($ret, $err, $log) = run_bound(q{SET log_parameter_max_length = 4;
SELECT pgp_sym_encrypt($1, $2) \bind 'bound-long-data' 'bound-long-key' \g});
like($log, qr/Parameters: \$1 = '\*{7}', \$2 = '\*{7}'\n/,
	'values cut short are masked with their ellipsis');

## The list as the server writes it, case by case

# Each case is raised from a table, by a statement that is a credential text
# only through its comment, so that it carries no value of its own.
my @cases = (
	# [ given, masked ]
	[ q{Parameters: $1 = 'a', $2 = 'bc'}, q{Parameters: $1 = '*', $2 = '**'} ],
	[ q{Parameters: $1 = 'it''s', $2 = NULL, $3 = 'x'}, q{Parameters: $1 = '*****', $2 = NULL, $3 = '*'} ],
	[ q{Parameters: $1 = 'a'', $2 = ''b', $3 = 'c'}, q{Parameters: $1 = '*************', $3 = '*'} ],
	[ q{Parameters: $1 = '', $2 = 'abcd...'}, q{Parameters: $1 = '', $2 = '*******'} ],
	[ q{Parameters: $1 = 'é€'}, q{Parameters: $1 = '*****'} ],
	[ q{Parameters: $10 = 'x'}, q{Parameters: $10 = '*'} ],
	[ q{Parameters: $1 = 'never closed}, q{Parameters: $1 = '************} ],
	[ q{PL/pgSQL function f(text) line 3 at RAISE
portal "p1" with parameters: $1 = 'k1', $2 = 'k2'},
	  q{PL/pgSQL function f(text) line 3 at RAISE
portal "p1" with parameters: $1 = '**', $2 = '**'} ],
	[ q{unnamed portal parameter $2 = 'bad'}, q{unnamed portal parameter $2 = '***'} ],
	# auto_explain's json and yaml string, and its xml element.
	[ q{"Query Parameters": "$1 = 'a', $2 = 'b'"}, q{"Query Parameters": "$1 = '*', $2 = '*'"} ],
	[ q{<Query-Parameters>$1 = 'ab'</Query-Parameters>}, q{<Query-Parameters>$1 = '**'</Query-Parameters>} ],
	# Not a parameter value: no "$" and digits, no blank before "$".
	[ q{column a = 'x', x$1 = 'y', $ = 'z', $1 ='w'}, q{column a = 'x', x$1 = 'y', $ = 'z', $1 ='w'} ],
);

$node->safe_psql('postgres', 'CREATE TABLE cases (id int PRIMARY KEY, given text)');
for my $i (0 .. $#cases)
{
	$node->safe_psql('postgres', "INSERT INTO cases VALUES ($i, \$c\$$cases[$i][0]\$c\$)");
}

sub emit_case
{
	my ($i, $level, $parts, $comment) = @_;
	my $offset = -s $node->logfile;
	$node->psql('postgres',
		"SET log_statement = none; SELECT hushlet_test_emit_parts('$level', $parts) FROM cases WHERE id = $i $comment");
	return log_since($node, $offset);
}

my $credential = '/* SELECT pgp_sym_encrypt() */';
for my $i (0 .. $#cases)
{
	my ($given, $masked) = @{ $cases[$i] };
	(my $shown = $given) =~ s/\n/ | /g;
	my $log = emit_case($i, 'log', q{'m', given, NULL, given}, $credential);
	$masked =~ s/\n/\n\t/g;    # the server indents continued lines
	like($log, qr/DETAIL:  \Q$masked\E\n/, "detail: $shown");
	like($log, qr/CONTEXT:  \Q$masked\E\n/, "context: $shown");
}

my $case1 = q{Parameters: $1 = '*****', $2 = NULL, $3 = '*'};
my $case0 = q{Parameters: $1 = '*', $2 = '**'};
my $case0_kept = q{Parameters: $1 = 'a', $2 = 'bc'};
$log = emit_case(1, 'error', q{'m', NULL, given, given}, $credential);
like($log, qr/ERROR:  m\n.*DETAIL:  \Q$case1\E\n.*CONTEXT:  \Q$case1\E\n/,
	'an error record: the server-log detail and the context are masked');
$log = emit_case(0, 'notice', q{'m', given, NULL, NULL},
	q{/* ALTER ROLE r PASSWORD 'x' */});
like($log, qr/DETAIL:  \Q$case0\E\n/, 'a notice of a password statement: the detail is masked too');
$log = emit_case(0, 'log', q{'m', given, NULL, given}, '');
like($log, qr/DETAIL:  \Q$case0_kept\E\n.*CONTEXT:  \Q$case0_kept\E\n/,
	'a record whose statement is no credential text keeps its detail and context');

# auto_explain writes the query text and its parameters into one message,
# once the statement has ended: the message is judged by its own text.
$log = emit_case(0, 'log',
	q{E'duration: 0.1 ms  plan:\n\tQuery Text: SELECT change_password($1, $2)\n\t' || given, NULL, NULL, NULL}, '');
like($log, qr/\tQuery Text: SELECT change_password\(\*{6}\)\n\t+Parameters: \$1 = '\*', \$2 = '\*\*'\n/,
	'a message that holds a credential text has its own list masked');
$log = emit_case(0, 'log',
	q{E'duration: 0.1 ms  plan:\n\tQuery Text: SELECT length($1)\n\t' || given, NULL, NULL, NULL}, '');
like($log, qr/\tParameters: \$1 = 'a', \$2 = 'bc'\n/,
	'a message without one keeps its list');

$node->stop;
done_testing();
