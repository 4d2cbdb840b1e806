# Texts larger than the server's ordinary allocations: a statement of
# 300 MB is logged and masked (its wide copy is 1.2 GB, a huge allocation),
# and a text whose copies the server cannot grant is masked whole instead of
# failing the statement.
use strict;
use warnings FATAL => 'all';

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use HushletTest;

requires_companion();

my $node = hushlet_node('huge', <<EOC);
log_statement = all
EOC

## A statement of 300 MB

my $filler_len = 300 * 1024 * 1024;
my $head = q{SELECT length($$CREATE ROLE r PASSWORD 'head-secret' $$ || '};
my $tail = q{' || $$ ALTER ROLE r PASSWORD 'tail-secret' $$)};
my $statement = $head . ('a' x $filler_len) . $tail;
(my $masked = $statement) =~ s/ '(head|tail)-secret'/'*' x 14/ge;
# The peak memory of the process that ran it, for the record.
my $script = "$statement;\n"
  . "SELECT substring(pg_read_file('/proc/self/status') from 'VmHWM:\\s*(\\d+ kB)');\n";
undef $statement;

my $offset = -s $node->logfile;
my ($ret, $out, $err) = $node->psql('postgres', $script, on_error_stop => 1);
undef $script;
my ($length, $peak) = split /\n/, $out;
is($ret, 0, 'the 300 MB statement runs') or diag $err;
is($length, length('CREATE ROLE r PASSWORD \'head-secret\' ')
	+ $filler_len + length(' ALTER ROLE r PASSWORD \'tail-secret\' '),
	'and gives its result');
note "peak memory of the backend: $peak";

my $log = log_since($node, $offset);
my $at = index($log, 'LOG:  statement: SELECT length($$');
my $line;
if ($at >= 0)
{
	$at += length('LOG:  statement: ');
	$line = substr($log, $at, index($log, "\n", $at) - $at);
	$line =~ s/;$//;
}
ok(defined $line, 'its log record is written');
ok(defined $line && $line eq $masked,
	'with both password clauses masked and every other byte as sent');
unlike($log, qr/(head|tail)-secret/, 'no secret is logged');
undef $log;
undef $line;
undef $masked;

## Statements whose copies outgrow the record's own block

# A record's copies come from a block of the module's own while they fit,
# then from its memory context: these statements' copies fit, straddle the
# two and need the context from the first.  The key stands a second time
# outside the call, where the echo step masks it: that step's copies come
# last, and read the copies made before them.
$node->safe_psql('postgres', 'CREATE EXTENSION pgcrypto');
for my $padding (2000, 5000, 20000)
{
	my $key = "block-key-$padding";
	my $args = "'d', '$key'";
	my $sql = 'SELECT /* ' . ('p' x $padding) . " */ pgp_sym_encrypt($args) IS NOT NULL AND '$key' <> ''";
	(my $expected = $sql) =~ s/\Q$args\E/'*' x length($args)/e;
	$expected =~ s/\Q$key\E/'*' x length($key)/e;
	$offset = -s $node->logfile;
	($ret, $out, $err) = $node->psql('postgres', $sql);
	is($ret, 0, "the statement with $padding bytes of comment runs") or diag $err;
	$log = log_since($node, $offset);
	my ($logged) = $log =~ /LOG:  statement: (SELECT \/\*[^\n]*)\n/;
	is($logged, $expected, "its record is written, the call's list and the key's echo masked ($padding bytes)");
	unlike($log, qr/\Q$key\E/, "and its key is not logged ($padding bytes)");
}
undef $log;

## A call nested 131072 times

# Every occurrence of a listed name inside one list that never closes:
# scanning each of them afresh would read the text 131072 times.  The first
# scan masks the list to the end of the text, and the others, inside it,
# are settled by it.
my $nested = 'SELECT length($$' . ('pgp_sym_encrypt(' x 131072) . 'key$$)';
$offset = -s $node->logfile;
($ret, $out, $err) = $node->psql('postgres', $nested);
is($out, 16 * 131072 + 3, 'a statement of a call nested 131072 times runs');
$log = log_since($node, $offset);
my ($nested_line) = $log =~ /LOG:  statement: (SELECT length\(\$\$pgp_sym_encrypt[^\n]*)\n/;
is($nested_line, 'SELECT length($$pgp_sym_encrypt(' . ('*' x (length($nested) - 32)),
	'its log line is masked after the first opening parenthesis');
undef $log;

## A text whose copies the server cannot grant

# The message is 30 MB, a credential text: its call stands at its end.
# The copies that masking makes of it need 60 MB, and the process is held
# to 80 MB above what it has mapped: enough to format and write the
# record, not for the copies.
my $secret_len = 30 * 1024 * 1024;
my $call = q{ SELECT ENCRYPT_IV(''x'', ''k'', ''iv'', ''aes'')};
my $call_len = length($call =~ s/''/'/gr);
$offset = -s $node->logfile;
($ret, $out, $err) = $node->psql('postgres', qq{
SET log_statement = none;
SELECT hushlet_test_emit_with_headroom(
  repeat('s', $secret_len - $call_len) || '$call',
  80 * 1024 * 1024);
SELECT 'still running';
});
is($ret, 0, 'a record whose copies are refused does not fail the statement')
	or diag $err;
like($out, qr/still running/, 'and the session goes on');
$log = log_since($node, $offset);
my ($message) = $log =~ /LOG:  ([*s]{25}[^\n]*)\n/;
is(length($message // ''), $secret_len, 'the record is written with its length');
ok(defined $message && $message =~ /^\*+$/, 'every byte of it masked');
undef $log;

$node->stop;
# The server log holds the 300 MB line: keep the disk free.
truncate($node->logfile, 0);

done_testing();
