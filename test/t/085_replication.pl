# Replication between real servers with hushlet, over TCP on loopback with
# password authentication (scram-sha-256): a publisher that is also the
# primary of a streaming standby, and a subscriber.  Passwords given in
# connection strings (CREATE/ALTER SUBSCRIPTION, primary_conninfo) reach
# none of the three servers' logs (stderr, csvlog, jsonlog), while the
# records that carry them are there.  The standby masks its own read-only
# queries, follows reloads of hushlet.enable_masking and masks the same
# once promoted.
use strict;
use warnings FATAL => 'all';

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use HushletTest;

requires_companion();

my $logging = <<EOC;
listen_addresses = '127.0.0.1'
password_encryption = 'scram-sha-256'
logging_collector = on
log_destination = 'stderr,csvlog,jsonlog'
log_directory = 'log'
log_statement = all
log_min_duration_statement = 0
log_connections = on
log_replication_commands = on
EOC

# The replication users log in with a password over TCP; everything else
# keeps the test framework's trust over the socket.
sub require_passwords
{
	my ($node) = @_;
	my $hba = $node->data_dir . '/pg_hba.conf';
	my $rest = slurp_file($hba);
	open(my $fh, '>', $hba) or die "cannot write $hba: $!";
	print $fh "host all rep_sub,rep_stby 127.0.0.1/32 scram-sha-256\n",
	  "host replication rep_sub,rep_stby 127.0.0.1/32 scram-sha-256\n", $rest;
	close $fh;
	$node->reload;
}

my $primary = hushlet_node('primary', $logging, allows_streaming => 'logical');
require_passwords($primary);
my $port = $primary->port;

# Each secret is a case's own: a leak names its case.
my @secrets;

# rep_sub's password holds a blank and an apostrophe: libpq's quoting
# inside the SQL literal.
push @secrets, 'leak sub', 'leak-stby-role';
$primary->safe_psql('postgres', q{
CREATE EXTENSION pgcrypto;
CREATE ROLE rep_sub LOGIN REPLICATION PASSWORD 'leak sub''role';
CREATE ROLE rep_stby LOGIN REPLICATION PASSWORD 'leak-stby-role';
CREATE TABLE items (id int PRIMARY KEY, name text);
GRANT SELECT ON items TO rep_sub;
INSERT INTO items VALUES (1, 'one'), (2, 'two');
CREATE PUBLICATION pub FOR TABLE items;
});

# The standby, from a backup, streams over TCP as rep_stby: primary_conninfo
# with its password, set by ALTER SYSTEM on the standby and taken at a reload.
$primary->backup('bk');
my $standby = PostgreSQL::Test::Cluster->new('standby');
$standby->init_from_backup($primary, 'bk', has_streaming => 1);
# The backup holds the primary's log files: the standby's log starts empty.
unlink glob($standby->data_dir . '/log/*');
$standby->start;

$standby->safe_psql('postgres',
	"ALTER SYSTEM SET primary_conninfo = 'host=127.0.0.1 port=$port user=rep_stby "
	  . "password=leak-stby-role application_name=stby'");
$standby->reload;
$primary->poll_query_until('postgres',
	q{SELECT count(*) = 1 FROM pg_stat_replication WHERE usename = 'rep_stby' AND state = 'streaming'})
  or die 'the standby does not stream as rep_stby';
pass('the standby streams over TCP with the password of its primary_conninfo');

# The subscriber: a subscription that connects with the password (libpq's
# quoting inside the SQL literal), one with connect = false, a connection
# changed by ALTER SUBSCRIPTION, and one that fails to authenticate.
my $subscriber = hushlet_node('subscriber', $logging);
$subscriber->safe_psql('postgres', q{CREATE TABLE items (id int PRIMARY KEY, name text)});

$subscriber->safe_psql('postgres',
	"CREATE SUBSCRIPTION sub_real CONNECTION 'host=127.0.0.1 port=$port user=rep_sub "
	  . q{password=''leak sub\''role'' dbname=postgres' PUBLICATION pub});
$subscriber->wait_for_subscription_sync($primary, 'sub_real');
$primary->safe_psql('postgres', q{INSERT INTO items VALUES (3, 'three')});
$primary->wait_for_catchup('sub_real');
is($subscriber->safe_psql('postgres', 'SELECT count(*) FROM items'), 3, 'the subscription replicates');

push @secrets, 'leak-noconnect', 'leak-alter-uri', 'leak-alter-kv';
$subscriber->safe_psql('postgres',
	"CREATE SUBSCRIPTION sub_later CONNECTION 'host=127.0.0.1 port=$port user=rep_sub "
	  . q{password=leak-noconnect dbname=postgres' PUBLICATION pub WITH (connect = false)});
$subscriber->safe_psql('postgres',
	"ALTER SUBSCRIPTION sub_later CONNECTION 'postgresql://rep_sub:leak-alter-uri\@127.0.0.1:$port/postgres'");
$subscriber->safe_psql('postgres',
	"ALTER SUBSCRIPTION sub_later CONNECTION 'host=127.0.0.1 port=$port dbname=postgres "
	  . q{user=rep_sub password = leak-alter-kv'});

push @secrets, 'leak-wrong-password';
my ($ret, $out, $err) = $subscriber->psql('postgres',
	"CREATE SUBSCRIPTION sub_wrong CONNECTION 'host=127.0.0.1 port=$port user=rep_sub "
	  . q{password=leak-wrong-password dbname=postgres' PUBLICATION pub});
isnt($ret, 0, 'a subscription with a wrong password fails');
like($err, qr/password authentication failed for user "rep_sub"/, '... at the publisher');

# The standby's own read-only queries, with masking on, off, and on again.
my $decrypt = q{SELECT pgp_sym_decrypt(pgp_sym_encrypt('%s', '%s'), '%s')};
sub standby_masking
{
	my ($node, $value) = @_;
	$node->safe_psql('postgres', "ALTER SYSTEM SET hushlet.enable_masking = $value");
	$node->reload;
	$node->poll_query_until('postgres', 'SHOW hushlet.enable_masking', $value)
	  or die "hushlet.enable_masking did not become $value";
}

push @secrets, 'leak-stby-data-1', 'leak-stby-key-1', 'leak-stby-key-2', 'leak-promoted-key',
  'leak-promoted-role';
is($standby->safe_psql('postgres', sprintf($decrypt, ('leak-stby-data-1', 'leak-stby-key-1', 'leak-stby-key-1'))),
	'leak-stby-data-1', 'the standby decrypts');
standby_masking($standby, 'off');
# With masking off this one is logged as it is: the test shows it is.
my $unmasked = 'shown-stby-key';
$standby->safe_psql('postgres', sprintf($decrypt, ('d', $unmasked, $unmasked)));
standby_masking($standby, 'on');
$standby->safe_psql('postgres', sprintf($decrypt, ('d', 'leak-stby-key-2', 'leak-stby-key-2')));

$standby->promote;
$standby->safe_psql('postgres', sprintf($decrypt, ('d', 'leak-promoted-key', 'leak-promoted-key')));
$standby->safe_psql('postgres', q{CREATE ROLE after_promotion PASSWORD 'leak-promoted-role'});

my %logs = (
	primary => logs_by_kind($primary),
	standby => logs_by_kind($standby),
	subscriber => logs_by_kind($subscriber),
);

for my $name (sort keys %logs)
{
	is_deeply([ sort keys %{ $logs{$name} } ], [qw(csv json log)], "$name: all three log files written");
	for my $kind (sort keys %{ $logs{$name} })
	{
		my $text = $logs{$name}{$kind};
		my @leaks = grep { index($text, $_) >= 0 } @secrets;
		is_deeply(\@leaks, [], "$name $kind: no secret in the log");
	}
}

# The records are there, masked.
for my $kind (qw(log csv json))
{
	my $sub = $logs{subscriber}{$kind};
	like($sub, qr/CREATE SUBSCRIPTION sub_real CONNECTION 'host=127\.0\.0\.1 port=$port user=rep_sub password=\*{19} dbname=postgres' PUBLICATION pub/,
		"subscriber $kind: the subscription's statement, its password masked");
	like($sub, qr/logical replication apply worker for subscription \W+sub_real\W+ has started/,
		"subscriber $kind: the apply worker's record");
	like($sub, qr/CREATE SUBSCRIPTION sub_later CONNECTION '[^']*password=\*{14} dbname=postgres' PUBLICATION pub WITH \(connect = false\)/,
		"subscriber $kind: the subscription with connect = false");
	like($sub, qr{ALTER SUBSCRIPTION sub_later CONNECTION 'postgresql://rep_sub:\*{14}\@127\.0\.0\.1:$port/postgres'},
		"subscriber $kind: a URI's password masked");
	like($sub, qr/user=rep_sub password = \*{13}'/, "subscriber $kind: blanks around the equals sign");
	like($sub, qr/password authentication failed for user \W+rep_sub/, "subscriber $kind: the failed connection's error");

	my $pri = $logs{primary}{$kind};
	like($pri, qr/connection authorized: user=rep_sub/, "primary $kind: the subscription's connection");
	like($pri, qr/received replication command: START_REPLICATION SLOT \W*sub_real/,
		"primary $kind: the subscription's replication command");
	like($pri, qr/replication connection authorized: user=rep_stby/, "primary $kind: the standby's connection");

	my $stby = $logs{standby}{$kind};
	like($stby, qr/parameter \W+primary_conninfo\W+ changed to \W+host=127\.0\.0\.1 port=$port user=rep_stby password=\*{14} application_name=stby/,
		"standby $kind: the postmaster's reload line, masked");
	like($stby, qr/pgp_sym_decrypt\(\*+\)/, "standby $kind: its queries are masked");
	like($stby, qr/\Q$unmasked\E/, "standby $kind: with masking off, a query is logged as it is");
	like($stby, qr/CREATE ROLE after_promotion PASSWORD\*+/, "standby $kind: masked after promotion");
}

$subscriber->stop;
$standby->stop;
$primary->stop;
done_testing();
