# The server's messages in every language it is translated into: the
# masking reads what does not change with the language (the record's
# fields, "$N = '...'" values, the statement printed beside) and the
# quote marks of every translation.  For each translation whose locale is
# installed, a representative set of the leak sweep's cases, one of each
# kind that reads a translated text (a bound value in the context of a
# conversion error, a password quoted by a syntax error, the lowered rest
# of a split password, a key quoted by a conversion inside a call, a bound
# password that a failing row's detail repeats, a doubled apostrophe
# echoed as one), each with a secret of its own; none reaches a log file, and the records are
# there, in that language.
use strict;
use warnings FATAL => 'all';

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use HushletTest;

my $node = hushlet_node('languages', <<EOC);
shared_preload_libraries = 'hushlet_test,hushlet'
logging_collector = on
log_destination = 'stderr,csvlog,jsonlog'
log_directory = 'log'
log_statement = all
log_parameter_max_length_on_error = -1
EOC
$node->safe_psql('postgres', 'CREATE EXTENSION pgcrypto; CREATE ROLE app LOGIN;
CREATE TABLE echo_rows (name text, password text, must text NOT NULL)');

# The translations of this server, each with a UTF-8 locale of its language.
my @installed = split /\n/, `locale -a`;
my %languages;
for my $mo (glob '/usr/share/locale/*/LC_MESSAGES/postgres-17.mo')
{
	my ($lang) = $mo =~ m{/usr/share/locale/([^/]+)/};
	my ($locale) = grep { /^\Q$lang\E(_[A-Z]+)?\.utf-?8$/i } @installed;
	$languages{$lang} = $locale if $locale;
}
plan skip_all => 'no translation of the server with a locale installed' unless %languages;

my @secrets;
for my $lang (sort keys %languages)
{
	my $l = lc($lang =~ s/_//r);
	my @mine = ("leak-$l-bound", "leakunquoted$l", "Leakecho$l", "leak-$l-int", "leak-$l-row", "it''s-leak-$l");
	push @secrets, @mine, lc $mine[2], $mine[5] =~ s/''/'/r;
	my $set = "SET lc_messages = '$languages{$lang}';\n";
	my ($ret, $out, $err) = $node->psql('postgres', $set
		  . "SELECT pgp_sym_encrypt('d', \$1::int::text) \\bind '$mine[0]' \\g\n"
		  . "ALTER ROLE app PASSWORD $mine[1];\n"
		  . "SELECT pgp_sym_encrypt('data', '$mine[3]'::int::text);\n"
		  . "INSERT INTO echo_rows (name, password, must) VALUES (\$1, \$2, NULL) \\bind 'annie' '$mine[4]' \\g\n"
		  . "SELECT pgp_sym_encrypt('d', '$mine[5]'::int::text);\n"
		  # last: its odd apostrophe runs on to the end of the script
		  . "ALTER ROLE app PASSWORD 'O'$mine[2]!';\n", on_error_stop => 0);
	unlike($err, qr/syntax error at or near/, "$lang: the client's messages are translated");
	isnt($err, "", "$lang: the statements fail");
}

my %by_kind = %{ logs_by_kind($node) };
is_deeply([ sort keys %by_kind ], [qw(csv json log)], 'all three log files written');
for my $kind (sort keys %by_kind)
{
	my $text = $by_kind{$kind};
	is(join(' ', grep { index($text, $_) >= 0 } @secrets), '', "$kind: no secret in the log");
	for my $lang (sort keys %languages)
	{
		my $l = lc($lang =~ s/_//r);
		my $n = length "leak-$l-bound";
		like($text, qr/\$1[^=\n]{0,40} = '\*{$n}'/, "$kind: $lang: the bound value in the context, masked");
		my $row = length "leak-$l-row";
		like($text, qr/\(\*{5}, \*{$row}, null\)/, "$kind: $lang: the failing row that the detail repeats, masked");
	}
}

$node->stop;
done_testing();
