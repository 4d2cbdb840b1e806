# Masking leaves nothing behind in a session that never fails: log records
# are masked in the server's error context, which only an error resets.
use strict;
use warnings FATAL => 'all';

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use HushletTest;

requires_companion();

my $node = hushlet_node('memory', "log_statement = all\nlog_min_duration_statement = 0\n");
$node->safe_psql('postgres', 'CREATE EXTENSION pgcrypto');

my $error_context = q{
SELECT total_bytes FROM pg_backend_memory_contexts WHERE name = 'ErrorContext';
};
# In one session: records whose message and statement are masked, of both
# rules, raised in a loop, then many masked statements of their own.
my $statements = join('', map { "SELECT pgp_sym_encrypt('data $_', 'key $_');\n" } 1 .. 2000);
my @sizes = split /\n/, $node->safe_psql('postgres', $error_context . q{
DO $$
BEGIN
  FOR i IN 1..50000 LOOP
    RAISE LOG 'ALTER ROLE r PASSWORD ''pw''; SELECT pgp_sym_decrypt(c, ''key'')';
  END LOOP;
END $$ /* CREATE ROLE r PASSWORD 'stmt' */;
} . $error_context . "\\o /dev/null\n" . $statements . "\\o\n" . $error_context);

is(scalar @sizes, 3, 'the error context measured three times');
cmp_ok($sizes[1], '<=', $sizes[0] + 64 * 1024,
	'50,000 masked records leave the error context as it was');
cmp_ok($sizes[2], '<=', $sizes[0] + 64 * 1024,
	'2,000 masked statements leave it as it was too');

$node->stop;
done_testing();
