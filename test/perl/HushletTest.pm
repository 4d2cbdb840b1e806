# Shared set-up of hushlet's TAP tests.
package HushletTest;

use strict;
use warnings FATAL => 'all';

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Exporter 'import';
use Test::More ();

our @EXPORT = qw(requires_companion hushlet_node log_since all_logs logs_by_kind copy_line);

# Where the companion test module (test/modules/hushlet_test) is not
# installed beside hushlet, as after installing hushlet's package, a TAP
# file that loads it is skipped, with what to install: a server that
# preloads a module that is missing does not start.  Called before the
# file's first test.
sub requires_companion
{
	my ($pkglibdir) = run_command([ 'pg_config', '--pkglibdir' ]);
	my ($sharedir) = run_command([ 'pg_config', '--sharedir' ]);
	chomp($pkglibdir, $sharedir);
	my @library = glob("$pkglibdir/hushlet_test.*");
	return if @library && -f "$sharedir/extension/hushlet_test.control";

	my $missing =
	  'needs the companion module hushlet_test, not installed in '
	  . "$pkglibdir: install it from hushlet's source tree with "
	  . "make -C test/modules/hushlet_test install";
	Test::More::BAIL_OUT($missing)
	  if Test::More->builder->current_test > 0;
	Test::More::plan(skip_all => $missing);
}

# A new cluster with hushlet preloaded behind the companion test module,
# so that the companion's hooks are the ones hushlet chains to.  Extra
# configuration lines follow the defaults.
sub hushlet_node
{
	my ($name, $conf, %params) = @_;
	requires_companion();
	my $node = PostgreSQL::Test::Cluster->new($name);
	$node->init(%params);
	$node->append_conf('postgresql.conf', <<EOC);
shared_preload_libraries = 'hushlet_test,hushlet'
hushlet.enable_masking = on
log_min_messages = info
EOC
	$node->append_conf('postgresql.conf', $conf) if defined $conf;
	$node->start;
	$node->safe_psql('postgres', 'CREATE EXTENSION hushlet_test');
	return $node;
}

# What the server log got since the given offset (a byte count of it).
sub log_since
{
	my ($node, $offset) = @_;
	return slurp_file($node->logfile, $offset // 0);
}

# The contents of every file in the cluster's log directory, by name.
sub all_logs
{
	my ($node) = @_;
	my $dir = $node->data_dir . '/log';
	my %logs;
	opendir(my $dh, $dir) or die "cannot open $dir: $!";
	for my $f (sort grep { -f "$dir/$_" } readdir $dh)
	{
		$logs{$f} = slurp_file("$dir/$f");
	}
	closedir $dh;
	return \%logs;
}

# With logging_collector and log_destination = 'stderr,csvlog,jsonlog': the
# text of each kind of log file ('log', 'csv', 'json'), once the collector
# has written everything logged so far to all three.
sub logs_by_kind
{
	my ($node) = @_;
	$node->safe_psql('postgres', q{SELECT 'end of statements'});
	my $logs;
	for (1 .. 100)
	{
		$logs = all_logs($node);
		last if 3 == grep { /end of statements/ } values %$logs;
		sleep 1;
	}
	my %by_kind;
	for my $file (keys %$logs)
	{
		my ($kind) = $file =~ /\.(log|csv|json)$/ or next;
		$by_kind{$kind} .= $logs->{$file};
	}
	return \%by_kind;
}

# A text as one line of COPY's text format.
sub copy_line
{
	my ($t) = @_;
	$t =~ s/\\/\\\\/g;
	$t =~ s/\t/\\t/g;
	$t =~ s/\n/\\n/g;
	$t =~ s/\r/\\r/g;
	$t =~ s/\f/\\f/g;
	$t =~ s/\x0b/\\v/g;
	return $t;
}

1;
