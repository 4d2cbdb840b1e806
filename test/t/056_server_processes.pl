# Processes in which no client authenticates mask too: pg_cron's scheduler
# and the runs of its jobs, in background workers and over libpq
# connections, and the postmaster's records of a reload.  A connection that
# has not authenticated yet is still left alone.
use strict;
use warnings FATAL => 'all';

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use HushletTest;

requires_companion();

## pg_cron

# Jobs that succeed and jobs that fail, of each kind of credential text.
# The secrets are the words with "sec-"; each mode has its own.  For a job
# that fails: its error message and its statement as masked.
my @jobs = (
	[ 'password-ok', q{ALTER ROLE cron_target PASSWORD '%s-pw-ok'} ],
	[ 'password-fails', q{ALTER ROLE cron_nobody PASSWORD '%s-pw-fails'},
		qr/role \W+cron_nobody\W+ does not exist/, qr/ALTER ROLE cron_nobody PASSWORD\*+/ ],
	[ 'key-ok', q{SELECT pgp_sym_decrypt(pgp_sym_encrypt('%s-data-ok', '%s-key-ok'), '%s-key-ok')} ],
	[ 'key-fails', q{SELECT pgp_sym_decrypt(pgp_sym_encrypt('%s-data-fails', '%s-key-one'), '%s-key-two')},
		qr/Wrong key or corrupt data/, qr/SELECT pgp_sym_decrypt\(\*+\)/ ],
	[ 'change-ok', q{SELECT change_password('app', '%s-old', '%s-new')} ],
	[ 'change-fails', q{SELECT change_password('app', '%s-same', '%s-same')},
		qr/the new password is the old one/, qr/SELECT change_password\(\*+\)/ ],
);

# The records that every run leaves, by name: the scheduler's "starting"
# line with the command masked, and for a job that fails, the error with
# its statement, masked, from the process that ran the job.  The stderr log
# prints the statement on a line of its own after the error; csvlog and
# jsonlog hold both in fields of the same line.
sub expected_records
{
	my ($ids) = @_;
	my %expected;
	for my $job (@jobs)
	{
		my ($name, $command, $error, $statement) = @$job;
		my ($kept) = $command =~ /^(.*?(?:PASSWORD|\())/;
		my $starting = qr/cron job $ids->{$name} starting: \Q$kept\E\*+/;
		$expected{"$name: starting"} = { map { $_ => $starting } qw(log csv json) };
		next unless defined $error;
		my $in_fields = qr/ERROR\W[^\n]*$error[^\n]*$statement/;
		$expected{"$name: error"} = {
			log => qr/\[(\d+)\] (?:\S+ )?ERROR:  $error\n(?:.*\n)*?.*\[\1\] (?:\S+ )?STATEMENT:  $statement\n/,
			csv => $in_fields,
			json => $in_fields };
	}
	return \%expected;
}

for my $mode ([ 'bgw', 'on' ], [ 'libpq', 'off' ])
{
	my ($label, $use_workers) = @$mode;
	my $node = hushlet_node("cron_$label", <<EOC);
shared_preload_libraries = 'pg_cron,hushlet_test,hushlet'
cron.use_background_workers = $use_workers
max_worker_processes = 16
logging_collector = on
log_destination = 'stderr,csvlog,jsonlog'
log_directory = 'log'
log_statement = all
EOC
	# Without background workers the scheduler connects like any client,
	# through the node's socket, and authenticates (trust).
	$node->append_conf('postgresql.conf', "cron.host = '" . $node->host . "'\n");
	$node->restart;

	$node->safe_psql('postgres', q{
CREATE EXTENSION pg_cron;
CREATE EXTENSION pgcrypto;
CREATE ROLE cron_target;
CREATE FUNCTION change_password(who text, old text, new text) RETURNS text
  LANGUAGE plpgsql AS $$
BEGIN
  IF old = new THEN
    RAISE EXCEPTION 'the new password is the old one';
  END IF;
  RETURN 'changed';
END$$;
});

	my %ids;
	for my $job (@jobs)
	{
		my ($name, $command) = @$job;
		(my $sql = $command) =~ s/%s/sec-$label/g;
		$ids{$name} = $node->safe_psql('postgres',
			"SELECT cron.schedule('$name', '1 seconds', \$job\$$sql\$job\$)");
	}
	my $expected = expected_records(\%ids);

	# Jobs run every second: wait until each has left its records.
	for (1 .. 60)
	{
		my $log = logs_by_kind($node)->{log} // '';
		last unless grep { $log !~ $_->{log} } values %$expected;
		sleep 1;
	}
	$node->safe_psql('postgres', 'SELECT cron.unschedule(jobid) FROM cron.job');

	my %by_kind = %{ logs_by_kind($node) };
	is_deeply([ sort keys %by_kind ], [qw(csv json log)], "$label: all three log files written");
	for my $kind (sort keys %by_kind)
	{
		my $text = $by_kind{$kind};
		my @leaks = $text =~ /(sec-[\w-]+)/g;
		is_deeply(\@leaks, [], "$label, $kind: no secret of a job in the log");
		my @missing = grep { $text !~ $expected->{$_}{$kind} } sort keys %$expected;
		is_deeply(\@missing, [], "$label, $kind: every job's records are there, masked");
	}
	$node->stop;
}

## The postmaster

# At a reload the postmaster logs each changed setting with its new value;
# here a placeholder setting that holds a credential text.  Each reload
# gives it a new value of 50,000 bytes, and the postmaster's memory shows
# whether masking leaves anything behind: its error context is never reset.
my $node = hushlet_node('postmaster', <<EOC, allows_streaming => 1);
log_connections = on
include_if_exists = 'note.conf'
EOC
my $postmaster_pid = (split /\n/, slurp_file($node->data_dir . '/postmaster.pid'))[0];

sub anonymous_memory_kb
{
	my ($kb) = slurp_file("/proc/$postmaster_pid/status") =~ /^RssAnon:\s+(\d+) kB/m;
	return $kb;
}

my $padding = 'x' x 50_000;
my $reload_with_note = sub {
	my ($i) = @_;
	open(my $fh, '>', $node->data_dir . '/note.conf') or die $!;
	print $fh "myapp.note = 'ALTER ROLE r PASSWORD ''sec-pm-$i-$padding'''\n";
	close $fh;
	my $offset = -s $node->logfile;
	$node->reload;
	$node->wait_for_log(qr/parameter "myapp.note" changed to/, $offset);
	return log_since($node, $offset);
};

my $log = $reload_with_note->(0);
my $masked = length(qq{ 'sec-pm-0-$padding'});
like($log, qr/\[$postmaster_pid\] LOG:  parameter "myapp.note" changed to "ALTER ROLE r PASSWORD\*{$masked}"\n/,
	"the postmaster's record of a reloaded credential text is masked");
unlike($log, qr/sec-pm/, 'no secret is logged by the postmaster');

$reload_with_note->($_) for 1 .. 5;
my $before = anonymous_memory_kb();
$log = join '', map { $reload_with_note->($_) } 6 .. 45;
my $after = anonymous_memory_kb();
unlike($log, qr/sec-pm/, 'forty more reloads: no secret is logged');
cmp_ok($after - $before, '<', 2048,
	"forty masked records of 50,000 bytes leave the postmaster's memory as it was ($before kB, then $after kB)");

## A WAL sender before and after its client authenticates

$node->safe_psql('postgres',
	q{CREATE ROLE "alter role w password 'wal-secret'" LOGIN REPLICATION PASSWORD 'right'});
my $os_user = $node->safe_psql('postgres', 'SELECT current_user');
open(my $hba, '>', $node->data_dir . '/pg_hba.conf') or die $!;
print $hba "local all $os_user trust\nlocal replication $os_user trust\n",
  "local all all scram-sha-256\nlocal replication all scram-sha-256\n";
close $hba;
$node->reload;

for my $case (
	[ 'wrong', 'a WAL sender whose client failed to authenticate masks nothing',
		qr/FATAL:  password authentication failed for user "alter role w password 'wal-secret'"/ ],
	[ 'right', 'once its client has authenticated, a WAL sender masks',
		qr/replication connection authorized: user=alter role w password\*{13}/ ])
{
	my ($password, $name, $record) = @$case;
	local $ENV{PGPASSWORD} = $password;
	my $offset = -s $node->logfile;
	$node->psql('postgres', 'IDENTIFY_SYSTEM',
		connstr => $node->connstr('postgres')
		  . q{ replication=true user='alter role w password \'wal-secret\''});
	$node->wait_for_log(qr/FATAL:  password|replication connection authorized/, $offset);
	like(log_since($node, $offset), $record, $name);
}

## A single-user server

# No client connects to it, and its statements come from standard input.
$node->stop;
my ($out, $err) = ('', '');
IPC::Run::run(
	[ 'postgres', '--single', '-D', $node->data_dir, '-c', 'log_statement=all', 'postgres' ],
	'<', \q{ALTER ROLE cron_nobody PASSWORD 'sec-single'}, '>', \$out, '2>', \$err);
like($err, qr/statement: ALTER ROLE cron_nobody PASSWORD\*{13}\n/,
	'a single-user server masks its statements');
like($err, qr/ERROR:  role "cron_nobody" does not exist\n.*STATEMENT:  ALTER ROLE cron_nobody PASSWORD\*{13}\n/,
	'and the statements of its errors');
unlike($err, qr/sec-single/, 'no secret is logged by a single-user server');

done_testing();
