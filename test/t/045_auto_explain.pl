# auto_explain writes the plan of each statement into one LOG message, in
# the format that auto_explain.log_format names: the query text and its
# bound parameters stand inside it, quoted and escaped as that format
# quotes and escapes.  In every format and every log file, the message of
# a credential statement is masked: its call's argument list, its password,
# the values of its parameters, and every string constant of the plan.
use strict;
use warnings FATAL => 'all';

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use HushletTest;

requires_companion();

my $node = hushlet_node('auto_explain', <<EOC);
shared_preload_libraries = 'hushlet_test,hushlet,auto_explain'
logging_collector = on
log_destination = 'stderr,csvlog,jsonlog'
log_directory = 'log'
log_statement = all
log_min_duration_statement = 0
log_parameter_max_length = -1
auto_explain.log_min_duration = 0
EOC

$node->safe_psql('postgres', q{
CREATE EXTENSION pgcrypto;
CREATE FUNCTION change_password(who text, old text, new text) RETURNS text
  LANGUAGE sql AS $$ SELECT 'changed' $$;
CREATE TABLE pending_ddl (cmd text);
CREATE TABLE notes (note text);
CREATE TABLE logins (pw text);
});

my @secrets;
my @records;    # [ what, pattern of its masked plan record ]

for my $format (qw(text json yaml xml))
{
	my $s = "ae-$format";
	push @secrets, map { "$s-$_" } qw(data key cut-data cut-key ml-data ml-key ml-old ml-new ml-pw q-data q-key);
	my ($ret, $out, $err) = $node->psql('postgres', <<EOS);
SET auto_explain.log_format = $format;
SELECT pgp_sym_encrypt(\$1, \$2) AS ${format}_bound \\bind '$s-data' '$s-key' \\g
SET auto_explain.log_parameter_max_length = 4;
SELECT pgp_sym_encrypt(\$1, \$2) AS ${format}_cut \\bind '$s-cut-data' '$s-cut-key' \\g
RESET auto_explain.log_parameter_max_length;
SELECT "public"."pgp_sym_encrypt"(\$1, \$2) AS ${format}_quoted \\bind '$s-q-data' '$s-q-key' \\g
SELECT pgp_sym_encrypt
	('$s-ml-data',
	 '$s-ml-key') AS ${format}_ml_encrypt;
SELECT
  change_password
  ('app', '$s-ml-old', '$s-ml-new') AS ${format}_ml_change;
INSERT INTO pending_ddl VALUES ('${format}_ml_role: ALTER
	ROLE app
	PASSWORD ''$s-ml-pw''');
EOS
	is($ret, 0, "$format: the statements run") or diag $err;

	# The planner folds an immutable call of constants into its result,
	# which the plan prints as a constant of its own: a decryption's
	# plaintext, a hash of crypt.  Every constant of such a plan is masked;
	# the plan of another statement keeps its own.
	my $cipher = $node->safe_psql('postgres', "SELECT pgp_sym_encrypt('$s-fold-plain', '$s-fold-key')");
	my $hash = $node->safe_psql('postgres', "SELECT crypt('$s-fold-pw', '\$1\$saltsalt')");
	push @secrets, "$s-fold-plain", "$s-fold-key", "$s-fold-pw", $hash;
	($ret, $out, $err) = $node->psql('postgres', <<EOS);
SET auto_explain.log_format = $format;
SELECT * FROM notes WHERE note = pgp_sym_decrypt('$cipher'::bytea, '$s-fold-key');
SELECT * FROM logins WHERE pw = crypt('$s-fold-pw', '\$1\$saltsalt');
SELECT * FROM notes WHERE note = '$s-kept';
EOS
	is($ret, 0, "$format: the folded statements run") or diag $err;

	my $l = length "$s-data";
	push @records,
	  [ "$format: bound values",
		qr/Query.Text\W+SELECT pgp_sym_encrypt\(\*+\) AS ${format}_bound.{0,40}?Query.Parameters\W+\$1 = '\*{$l}', \$2 = '\*{${\($l - 1)}}'/s ],
	  [ "$format: bound values of a quoted and qualified name",
		qr/\W+pgp_sym_encrypt\W+\(\*+\) AS ${format}_quoted.{0,40}?Query.Parameters\W+\$1 = '\*{${\($l + 2)}}', \$2 = '\*{${\($l + 1)}}'/s ],
	  [ "$format: bound values cut short",
		qr/\) AS ${format}_cut.{0,40}?Query.Parameters\W+\$1 = '\*{7}', \$2 = '\*{7}'/s ],
	  [ "$format: a call over several lines",
		qr/Query.Text\W+SELECT pgp_sym_encrypt[\\nt\s]*\(\*+\) AS ${format}_ml_encrypt/ ],
	  [ "$format: change_password over several lines",
		qr/Query.Text\W+SELECT[\\nt\s]*change_password[\\nt\s]*\(\*+\) AS ${format}_ml_change/ ],
	  [ "$format: a decryption folded into its plaintext",
		qr/Filter\W+\(note = '\*{${\(length "$s-fold-plain")}}'::text\)/ ],
	  [ "$format: crypt folded into its hash", qr/Filter\W+\(pw = '\*{${\(length $hash)}}'::text\)/ ],
	  [ "$format: the plan of another statement keeps its constants", qr/Filter\W+\(note = '$s-kept'::text\)/ ],
	  # A constant of the query text is one of the plan's too.
	  [ "$format: a password clause over several lines, in a constant",
		qr/Query.Text\W+INSERT INTO pending_ddl VALUES \('\*{40,}/ ];
}

my %by_kind = %{ logs_by_kind($node) };
is_deeply([ sort keys %by_kind ], [qw(csv json log)], 'all three log files written');
for my $kind (sort keys %by_kind)
{
	my $text = $by_kind{$kind};
	is(join(' ', grep { index($text, $_) >= 0 } @secrets), '', "$kind: no secret in the log");
	for my $r (@records)
	{
		my ($what, $pattern) = @$r;
		like($text, $pattern, "$kind: $what: the plan is logged, masked");
	}
}

$node->stop;
done_testing();
