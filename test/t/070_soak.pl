# Load and reloads: 16 pgbench clients run credential-bearing and plain
# statements under log_statement = all while masking is turned off and on
# by configuration reloads.  Afterwards the server has not crashed or
# restarted, every statement has its log line, and no secret appears in a
# line logged while masking was surely on.
use strict;
use warnings FATAL => 'all';

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use IPC::Run;
use List::Util qw(sum0);
use Time::HiRes qw(usleep);
use HushletTest;

requires_companion();

# About a minute of load: 16 clients, 1000 transactions a second in all.
my $clients = 16;
my $rate = 1000;
my $transactions = 3750;    # per client

my $node = hushlet_node('soak', <<EOC);
log_statement = all
max_connections = 40
password_encryption = 'md5'
EOC
# PostgreSQL 18 warns at every MD5 password set, on pgbench's standard
# error, which is read only between the phases: a full pipe would hold
# pgbench up.
if ($node->pg_version >= 18)
{
	$node->append_conf('postgresql.conf', "md5_password_warnings = off\n");
	$node->reload;
}
$node->safe_psql('postgres', 'CREATE EXTENSION pgcrypto');
$node->safe_psql('postgres',
	join('', map { "CREATE ROLE soak_$_;\n" } 0 .. $clients - 1));
my $start_time = $node->safe_psql('postgres', 'SELECT pg_postmaster_start_time()');

# pgbench puts the values in before sending, inside the quotes too.
my $script = "$PostgreSQL::Test::Utils::tmp_check/soak.sql";
open(my $fh, '>', $script) or die "cannot write $script: $!";
print $fh <<'EOS';
\set n random(1, 1000000000)
ALTER ROLE soak_:client_id PASSWORD 'soak-secret-pw-:n';
SELECT length(pgp_sym_encrypt('soak data', 'soak-secret-key-:n'));
SELECT :n AS plain_statement;
EOS
close $fh;

my ($out, $err) = ('', '');
my $pgbench = IPC::Run::start(
	[
		'pgbench', '-n', '-M', 'simple', '-c', $clients, '-j', 4,
		'-R', $rate, '-t', $transactions, '-f', $script, '-d', $node->connstr('postgres')
	],
	'>', \$out, '2>', \$err);

# Masking off and on, until pgbench is done.  A backend takes a reload
# before its next command: once a new connection sees the new value, the
# server has signalled every backend, and after a grace period longer than
# any statement here every line comes from a command read after that.  The
# marker lines bound the phases: a line between "on N" and "ending N" was
# logged with masking on, a line between "off N" and "ending N" with it off.
my $set_masking = sub {
	my ($value) = @_;
	$node->safe_psql('postgres',
		"ALTER SYSTEM SET hushlet.enable_masking = $value; SELECT pg_reload_conf()");
	my $seen;
	for (1 .. 500)
	{
		$seen = $node->safe_psql('postgres', 'SHOW hushlet.enable_masking');
		last if $seen eq $value;
		usleep(10_000);
	}
	die "the reload never took effect" unless $seen eq $value;
	usleep(500_000);
};
my $mark = sub {
	$node->safe_psql('postgres',
		"SET log_statement = none; SELECT hushlet_test_emit('log', 'soak marker $_[0]')");
};

my $phase = 0;
my $value = 'on';
$set_masking->($value);
while ($pgbench->pumpable)
{
	$phase++;
	$mark->("$value $phase");
	usleep(700_000);
	$mark->("ending $phase");
	$value = $value eq 'on' ? 'off' : 'on';
	$set_masking->($value);
	$pgbench->pump_nb;
}
my $finished = $pgbench->finish;
$mark->("done");
diag "pgbench: " . join('; ', grep { /tps|processed|failed|latency average/ } split /\n/, $out);

ok($finished, 'pgbench ran to the end') or diag $err;
my $total = $clients * $transactions;
like($out, qr{number of transactions actually processed: $total/$total},
	'with every transaction done');
cmp_ok($phase, '>=', 10, "through several phases of masking on and off ($phase)");

## The server stayed up

is($node->safe_psql('postgres', 'SELECT pg_postmaster_start_time()'),
	$start_time, 'the server never restarted');
my $log = slurp_file($node->logfile);
unlike($log, qr/terminated by signal|was terminated|PANIC|TRAP:|server process/,
	'no process crashed');

## Every statement has its line

my %count = (password => 0, encrypt => 0, plain => 0);
my (%on_lines, %off_lines, $state);
my $leaks = 0;
my $clear_off = 0;
for my $line (split /\n/, $log)
{
	if ($line =~ /LOG:  soak marker (on|off|ending) (\d+)/)
	{
		$state = $1 eq 'ending' ? undef : $1;
		next;
	}
	next unless $line =~ /LOG:  statement: (ALTER ROLE soak_|SELECT length\(pgp_sym_encrypt\(|SELECT \d+ AS plain_statement)/;
	my $kind = $1 =~ /^ALTER/ ? 'password' : $1 =~ /pgp/ ? 'encrypt' : 'plain';
	$count{$kind}++;
	next unless defined $state;
	my $secret = $line =~ /soak-secret/;
	if ($state eq 'on')
	{
		$on_lines{$kind}++;
		$leaks++ if $secret;
	}
	else
	{
		$off_lines{$kind}++;
		$clear_off++ if $secret;
	}
}
is_deeply(\%count, { password => $total, encrypt => $total, plain => $total },
	'every statement has its log line');
ok($on_lines{password} && $on_lines{encrypt},
	"credential statements were logged while masking was on ("
	  . ($on_lines{password} // 0) . ' and ' . ($on_lines{encrypt} // 0) . ')');
diag sprintf('%d phases; lines checked with masking on: %d, with it off: %d',
	$phase, (sum0 values %on_lines), (sum0 values %off_lines));
is($leaks, 0, 'no secret in any line logged while masking was on');
ok($clear_off > 0, "while it was off they were logged as sent ($clear_off)");

$node->stop;
done_testing();
