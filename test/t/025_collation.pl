# White space that some collation calls so: a no-break space pasted from a
# web page, an EM SPACE, a non-ASCII letter.  Classification reads every
# byte of a non-ASCII character as a blank, whatever the database's
# collation and whether or not it was ever looked up, so each of these
# statements is masked: in a C-collation database and a UTF-8 one, as the
# first statement of a session and later, in stderr, csvlog and jsonlog,
# when the server rejects the statement too.  Each case has a secret of
# its own, and its record is looked for in each file.
use strict;
use warnings FATAL => 'all';

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use HushletTest;

requires_companion();

my $node = hushlet_node('collation', <<EOC);
logging_collector = on
log_destination = 'stderr,csvlog,jsonlog'
log_directory = 'log'
log_connections = on
log_statement = all
EOC
$node->safe_psql('postgres', q{
CREATE DATABASE utf8_db TEMPLATE template0 ENCODING 'UTF8' LOCALE 'C.UTF-8';
CREATE DATABASE c_db TEMPLATE template0 ENCODING 'UTF8' LOCALE 'C';
});
$node->safe_psql($_, 'CREATE EXTENSION pgcrypto') for qw(utf8_db c_db);

my %blank = (
	nbsp => "\x{c2}\x{a0}",            # U+00A0 in UTF-8
	em => "\x{e2}\x{80}\x{83}",        # U+2003
	letter => "\x{c3}\x{a9}",          # U+00E9, white space nowhere
);

# [label, statement with BLANK where the character goes and SECRET where
# its secret goes, what stands in the log right before the mask]
my @shapes = (
	[ 'role', q{ALTER BLANKROLE nobody PASSWORD 'SECRET'}, 'ROLE nobody PASSWORD' ],
	[ 'user', q{CREATEBLANKUSER u PASSWORD 'SECRET' NOSUCHOPTION}, 'USER u PASSWORD' ],
	[ 'call', q{SELECT pgp_sym_encryptBLANK('d', 'SECRET')}, 'pgp_sym_encryptBLANK(' ],
	[ 'raise', q{DO $$BEGIN RAISE LOG 'CREATEBLANKUSER u PASSWORD ''SECRET'''; END$$}, 'USER u PASSWORD' ],
);

my @cases;
for my $db (qw(utf8_db c_db))
{
	for my $b (sort keys %blank)
	{
		for my $shape (@shapes)
		{
			my ($label, $sql, $before) = @$shape;
			my $secret = "sec-$db-$b-$label";
			$secret =~ s/_//g;
			(my $text = $sql) =~ s/BLANK/$blank{$b}/;
			$text =~ s/SECRET/$secret/;
			$before =~ s/BLANK/$blank{$b}/;
			push @cases, { db => $db, name => "$db, $b, $label", sql => $text, secret => $secret,
				before => $before };
		}
	}
}

# Every statement the first of its session, and once more later in one
# session (after a statement that looks the collation up in the old way).
for my $case (@cases)
{
	$node->psql($case->{db}, $case->{sql});
}
for my $db (qw(utf8_db c_db))
{
	my $later = join(";\n", 'SELECT 1', map { $_->{sql} } grep { $_->{db} eq $db } @cases);
	$node->psql($db, $later, on_error_stop => 0);
}

# The name of a login role holds a password clause with an EM SPACE: the
# "connection authorized" line is written once the client has
# authenticated, before the session's database is ever read.  ("connection
# authenticated" comes before the module hears of the authentication: only
# connection strings are masked there.)
my $user = "CREATE$blank{em}USER x PASSWORD 'sec-connection'";
$node->safe_psql('postgres', qq{SET log_statement = none; CREATE ROLE "$user" LOGIN});
$node->safe_psql('utf8_db', 'SELECT 1', extra_params => [ '-U', $user ]);

my %by_kind = %{ logs_by_kind($node) };
is_deeply([ sort keys %by_kind ], [qw(csv json log)], 'all three log files written');
for my $kind (sort keys %by_kind)
{
	my $log = $by_kind{$kind};
	for my $case (@cases)
	{
		my $n = () = $log =~ /\Q$case->{before}\E\*/g;
		ok($n >= 2, "$kind: $case->{name}: its records are there, masked");
		is_deeply([ grep { index($_, $case->{secret}) >= 0 } split /\n/, $log ], [],
			"$kind: $case->{name}: its secret is not");
	}
	# (csvlog and jsonlog also write the session's user name in a field of
	# its own, which is no text of the record.)
	my @authorized = map { /(connection authorized: user=CREATE.*)/ ? $1 : () } split /\n/, $log;
	is(scalar @authorized, 1, "$kind: the connection is logged");
	is_deeply([ grep { index($_, 'sec-connection') >= 0 } @authorized ], [],
		"$kind: the role name's password is masked in its message");
}

$node->stop;
done_testing();
