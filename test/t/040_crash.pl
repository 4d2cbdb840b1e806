# Crash-dump support: what hushlet.enable_crash_log does at server start,
# and what a server process that crashes leaves behind.
use strict;
use warnings FATAL => 'all';

use File::Path qw(make_path remove_tree);
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use HushletTest;

requires_companion();

# A stopped cluster with hushlet preloaded and the setting as given.
sub crash_node
{
	my ($name, $setting, %params) = @_;
	my $node = PostgreSQL::Test::Cluster->new($name);
	$node->init(%params);
	$node->append_conf('postgresql.conf', <<EOC);
shared_preload_libraries = 'hushlet_test,hushlet'
hushlet.enable_crash_log = $setting
log_error_verbosity = verbose
restart_after_crash = on
EOC
	return $node;
}

sub mode_of { return (stat $_[0])[2] & 07777; }

# How the postmaster names a backend that died: PostgreSQL 18 names it by
# its kind.
my $crashed_process = qr/(?:server process|client backend)/;

sub dir_entries
{
	my ($dir) = @_;
	opendir(my $dh, $dir) or die "cannot open $dir: $!";
	my @entries = sort grep { !/^\.\.?$/ } readdir $dh;
	closedir $dh;
	return @entries;
}

# Which of the fatal signals a backend of the node has a handler for.
sub caught_in_backend
{
	my ($node) = @_;
	my $status = $node->safe_psql('postgres', q{SELECT pg_read_file('/proc/self/status')});
	my ($mask) = $status =~ /^SigCgt:\s*([0-9a-f]+)$/m or die "no SigCgt in $status";
	my %number = (SIGILL => 4, SIGABRT => 6, SIGBUS => 7, SIGSEGV => 11);
	return join ' ', grep { (hex($mask) >> ($number{$_} - 1)) & 1 } sort keys %number;
}

# Runs a crashing function in a new session; returns what the server log
# got until the server is back and takes connections again.
sub crash
{
	my ($node, $kind, $dbname) = @_;
	my $offset = -s $node->logfile;
	$node->psql($dbname // 'postgres', "SELECT hushlet_test_crash('$kind')");
	$node->wait_for_log(qr/all server processes terminated; reinitializing/, $offset);
	$node->poll_query_until('postgres', 'SELECT true')
	  or die "the server did not come back after the crash";
	return log_since($node, $offset);
}

## Setting off (the default)

my $off = crash_node('crash_off', 'off');
my $off_dumps = $off->data_dir . '/crashdumps';
$off->start;
ok(!-e $off_dumps, 'setting off: no crashdumps directory is made');
is(caught_in_backend($off), '', 'setting off: the fatal signals keep their default action');
$off->stop;

# A handler that a module loaded before hushlet installed stays.
$off->append_conf('postgresql.conf', "hushlet_test.catch_sigbus = on\n");
$off->start;
is(caught_in_backend($off), 'SIGBUS', 'setting off: another module\'s handler stays');
$off->stop;
$off->append_conf('postgresql.conf', "hushlet_test.catch_sigbus = off\n");

make_path($off_dumps, { mode => 0755 });
chmod 0755, $off_dumps;
open(my $fh, '>', "$off_dumps/keep") or die $!;
close $fh;
$off->start;
$off->safe_psql('postgres', 'CREATE EXTENSION hushlet_test');
my $log = crash($off, 'segfault');
like($log, qr/$crashed_process \(PID \d+\) was terminated by signal 11: Segmentation fault/,
	'setting off: the crash of a backend is the server\'s own');
unlike($log, qr/hushlet: crash report|backtrace/, 'setting off: no report in the log');
is_deeply([ dir_entries($off_dumps) ], ['keep'],
	'setting off: an existing crashdumps directory is left alone, and gets no report');
is(sprintf('%o', mode_of($off_dumps)), '755', 'setting off: its mode is left alone');
is($off->safe_psql('postgres', 'SELECT 1'), '1', 'setting off: the server recovered');
$off->stop;

## Setting on

my $on = crash_node('crash_on', 'on');
my $dumps = $on->data_dir . '/crashdumps';
$on->start;
ok(-d $dumps, 'setting on: the crashdumps directory is made in the data directory');
is(sprintf('%o', mode_of($dumps)), '700', 'setting on: with the server\'s mode, 0700');
unlike(slurp_file($on->logfile), qr/crashdumps/, 'setting on: making it logs nothing');

open($fh, '>', "$dumps/marker") or die $!;
close $fh;
my $inode = (stat $dumps)[1];
$on->restart;
my $restart_log = slurp_file($on->logfile);
is((stat $dumps)[1], $inode, 'setting on: a second start finds the directory');
is_deeply([ dir_entries($dumps) ], ['marker'], 'setting on: and makes nothing');
unlike($restart_log, qr/crashdumps/, 'setting on: nor logs anything about it');
unlink "$dumps/marker";

is( caught_in_backend($on),
	'SIGABRT SIGBUS SIGILL SIGSEGV',
	'setting on: a backend inherits the handler for the four fatal signals');

$on->safe_psql('postgres', 'CREATE EXTENSION hushlet_test');

# kind, signal, the rest of the report's first line, what the backtrace names
my @crashes = (
	[ 'segfault', 11, qr/ \(SIGSEGV\), fault address 0x0/,
		qr/hushlet_test\.so\(hushlet_test_crash\+0x[0-9a-f]+\)/ ],
	[ 'abort', 6, qr/ \(SIGABRT\)/, qr/hushlet_test\.so\(hushlet_test_crash\+0x[0-9a-f]+\)/ ],
	# Caught on the alternate stack; the top frames are all the recursion's.
	[ 'stack overflow', 11, qr/ \(SIGSEGV\), fault address 0x[0-9a-f]+/,
		qr/hushlet_test\.so\(\+0x[0-9a-f]+\)/ ],
);
for my $case (@crashes)
{
	my ($kind, $signo, $rest, $frame) = @$case;
	my %before = map { $_ => 1 } dir_entries($dumps);
	$log = crash($on, $kind);

	my ($pid) = $log =~ /$crashed_process \(PID (\d+)\) was terminated by signal $signo:/;
	ok($pid, "$kind: the server saw the backend end by signal $signo, as without the handler")
	  or diag($log);
	$pid //= 'none';
	my @new = grep { !$before{$_} } dir_entries($dumps);
	like(join(' ', @new), qr/^postgres-pid$pid-\d+\.txt$/,
		"$kind: one report file, named after the process id and the time");
	my $file = @new == 1 ? $new[0] : 'none';
	my $report = @new == 1 ? slurp_file("$dumps/$file") : '';
	like($report, qr/^hushlet: crash report: process $pid received signal $signo$rest\n/,
		"$kind: the report names the process and the signal");
	like($report, qr/\nbacktrace:\n(.+\n)+/, "$kind: the report holds a backtrace");
	like($report, $frame, "$kind: the backtrace names where it crashed");
	my $shown = join('\n',
		"^hushlet: crash report: process $pid received signal $signo$rest",
		"hushlet: crash report written to crashdumps/\Q$file\E",
		"backtrace:", ".*$frame");
	like($log, qr/$shown/ms,
		"$kind: the log shows the report");
	is($on->safe_psql('postgres', 'SELECT 1'), '1', "$kind: the server recovered");
}

# A backend's process title names its database, and the frames of the
# server's executable are named by that title: a database named with a line
# end must not write a line of its own into the report or the log.
my $forged = "crash\nFORGED LINE";
$on->safe_psql('postgres', qq{CREATE DATABASE "$forged"});
$on->safe_psql($forged, 'CREATE EXTENSION hushlet_test');
my %before = map { $_ => 1 } dir_entries($dumps);
$log = crash($on, 'segfault', $forged);
my @new = grep { !$before{$_} } dir_entries($dumps);
is(scalar @new, 1, 'a database named with a line end: one report file');
my $report = @new == 1 ? slurp_file("$dumps/$new[0]") : '';
for my $shown ([ 'report', $report ], [ 'log', $log ])
{
	my ($where, $text) = @$shown;
	unlike($text, qr/^FORGED LINE/m, "a database named with a line end: no forged line in the $where");
	like($text, qr/^postgres: .*crash\\nFORGED LINE.*\(\w+\+0x[0-9a-f]+\) \[0x[0-9a-f]+\]$/m,
		"a database named with a line end: the ${where}'s frames show the title with the line end escaped");
}
my ($trace) = $report =~ /\nbacktrace:\n(.*)\z/s;
my @frames = split /\n/, $trace // '';
is_deeply([ grep { !/^(?:\S.*\) )?\[0x[0-9a-f]+\]$/ } @frames ], [],
	'a database named with a line end: every line of the backtrace is a frame');
ok(@frames > 3, 'a database named with a line end: the backtrace has its frames');

# A cluster whose files the group may read: the directory is made so too.
my $group = crash_node('crash_on_group', 'on', extra => ['--allow-group-access']);
$group->start;
is(sprintf('%o', mode_of($group->data_dir . '/crashdumps')), '750',
	'setting on, group access: the directory is made with mode 0750, as the server makes its own');
$group->stop;

## A file in the way

$on->stop;
remove_tree($dumps);
open($fh, '>', $dumps) or die $!;
close $fh;
my $offset = -s $on->logfile;
ok(!$on->start(fail_ok => 1), 'a file named crashdumps makes the start fail');
$log = log_since($on, $offset);
like(
	$log,
	qr/FATAL:  58P02: could not create directory "\Q$dumps\E\/": File exists\n.*LOCATION:  create_directory, fault_handler\.cpp:\d+/,
	'the error names the path between double quotes, the error of the system and where');

done_testing();
