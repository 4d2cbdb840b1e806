# Classification reads each row of the table of kinds as its shape, in the
# bytes; the row's expression says, in the server's own terms, what it
# finds.  This holds the two against each other: for every text of a
# corpus, in a UTF-8 database under a UTF-8 collation, under the C
# collation, under ICU and in a LATIN1 one, every row whose expression the
# server's regular expressions (~*, under the database's collation) find
# in the text is found by classification too.  The corpus: the table of
# masking cases, generated texts (the words in every letter case, split by
# every kind of white space, non-ASCII spaces included, cut short, at every
# position of the word scan's blocks, EXECUTE written in its ways), the
# fuzzer's seeds, and the files of HUSHLET_CLASSIFY_CORPUS (a directory of
# the fuzzer's findings, say), where they are valid UTF-8.
use strict;
use warnings FATAL => 'all';

use Encode qw(decode);
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use HushletTest;

requires_companion();

my $node = PostgreSQL::Test::Cluster->new('classify_check');
$node->init(extra => [ '--encoding=UTF8', '--locale=C.UTF-8' ]);
$node->append_conf('postgresql.conf', <<EOC);
shared_preload_libraries = 'hushlet_test,hushlet'
hushlet.enable_masking = on
log_min_messages = info
EOC
$node->start;

my $icu = $node->safe_psql('postgres', q{SELECT count(*) FROM pg_collation WHERE collprovider = 'i'}) > 0;
$node->safe_psql('postgres', q{
CREATE DATABASE c_db TEMPLATE template0 ENCODING 'UTF8' LOCALE 'C';
CREATE DATABASE latin1_db TEMPLATE template0 ENCODING 'LATIN1' LOCALE 'C';
});
$node->safe_psql('postgres',
	q{CREATE DATABASE icu_db TEMPLATE template0 ENCODING 'UTF8' LOCALE 'C.UTF-8' LOCALE_PROVIDER icu ICU_LOCALE 'und'})
  if $icu;

# White space of every kind, and what is not white space anywhere.
my @ascii_blanks = ("", " ", "  ", "\t", "\n", "\r", "\f", "\x0b", " \t\n");
my @wide_blanks = map { chr } (0x85, 0xa0, 0x1680, 0x180e, 0x2000 .. 0x200b, 0x2028, 0x2029,
	0x202f, 0x205f, 0x3000, 0xfeff);
my @others = ("x", "_", "\x{e9}", "(", "\x{2003}\x{2003}", " \x{3000} ");

my @first = qw(create CREATE Create cReAtE alter ALTER Alter aLtEr creat alte xcreate alterx);
my @second = qw(user USER User uSeR role ROLE Role rOlE usr rol users roles server SERVER sErVeR serve servers
  group GROUP gRoUp grou groups);
my @names = qw(pgp_sym_encrypt pgp_sym_decrypt PGP_SYM_ENCRYPT Pgp_Sym_Decrypt
  pgp_sym_encrypt_bytea PGP_SYM_DECRYPT_BYTEA pgp_sym_encryp pgp_sym_ pgp_sym__encrypt
  my_pgp_sym_encrypt_v2 change_password CHANGE_PASSWORD Change_Password change_passwor
  crypt CRYPT Crypt cryp my_crypt crypt_ public.crypt hmac HMAC hma xhmac
  encrypt ENCRYPT decrypt Decrypt encrypt_iv DECRYPT_IV encrypt_i decrypt_ivx
  pgp_pub_decrypt PGP_PUB_DECRYPT pgp_pub_decrypt_bytea pgp_pub_decryp pgp_pub_
  execute EXECUTE Execute execut xexecute);
my @lists = ("('a', 'k')", "(", ")", "()", ") (", "('a'", "x)", "");
my @selects = ("SELECT ", "select ", "xSeLeCtx ", "selec ", "", "UPDATE t SET c = 'selected'; ");

my @blanks = (@ascii_blanks, @wide_blanks, @others);
my @texts;
for my $f (@first)
{
	for my $s (@second)
	{
		push @texts, "$f$_$s PASSWORD 'pw'" for @blanks;
	}
}
for my $n (@names)
{
	for my $l (@lists)
	{
		push @texts, "$_$n$l" for @selects;
		push @texts, "SELECT $n$_$l" for @blanks;
	}
}
# Both rules, words in reverse order, words far apart.
# EXECUTE with a name and a list, in its ways of being written.
push @texts, "EXECUTE p('k')", "execute\t\"P\"(1)", "EXPLAIN EXECUTE p ( 'k' )",
  "EXECUTE\x{2003}p('k')", "EXECUTE p", "EXECUTE(", "xexecute p('k')", "'execute p('k')'";
push @texts, "user create", "role  alter", "group create", "change_password('a') select",
  "CREATE ROLE r PASSWORD 'pw'; SELECT pgp_sym_encrypt('d', 'key');",
  "ALTER\x{2003}USER u PASSWORD 'p'; SELECT change_password\x{3000}('u', 'p')",
  "create " . ("x" x 5000) . " user", "pgp_sym_decrypt(" . ("y" x 5000) . ")",
  "select " . ("z" x 5000) . " change_password()";
# Comments between the words and quoted names: the text is classified as its
# words read too.
my @comments = ("/**/", "/* x */", " -- c\n", "--\n", "/* /* nested */ */", "/* open", "-- open",
	" /* create */ ", "'/*'", "\"\"");
for my $c (@comments)
{
	push @texts, "create${c}user PASSWORD 'pw'", "ALTER${c}ROLE r PASSWORD 'pw'", "SELECT pgp_sym_encrypt${c}('a', 'k')",
	  "select${c}change_password${c}('a')", "CREATE ROLE r${c}PASSWORD 'pw'";
}
for my $q ('"pgp_sym_encrypt"', 'public."pgp_sym_decrypt"', '"public"."PGP_SYM_ENCRYPT_BYTEA"', '"pgp""_sym_encrypt"',
	'"pgp_sym_encrypt', 'U&"pgp_sym_encrypt"', '"pgp_sym_encrypt"/**/', '"x"pgp_sym_decrypt', '"create"', '"change_password"')
{
	push @texts, "SELECT $q(\$1, \$2)", "SELECT $q('a', 'k') -- )", "select 1; $q(1)", "$q 'x' user";
}
push @texts, qq{CREATE "role" x}, qq{create "user}, qq{SELECT 'a\\' -- ', pgp_sym_encrypt/**/(1)},
  qq{SELECT E'\\' /*', "change_password"(1) */};
# Long texts: matches within their first 64 KB, across it and beyond it,
# one rule near the start and the other far from it.
my $window = 64 * 1024;
push @texts, ("x" x ($window - 8)) . "create user", ("x" x ($window - 4)) . "alter\x{2003}role",
  ("x" x ($window + 10)) . "create role", "create " . ("x" x $window) . " user",
  "pgp_sym_encrypt(" . ("x" x $window) . ")", ("x" x ($window - 20)) . "pgp_sym_decrypt_bytea(1" . ("y" x 30) . ")",
  "create user u; " . ("x" x $window) . " pgp_sym_encrypt('a', 'k')",
  "pgp_sym_encrypt('a', 'k') " . ("x" x $window) . " alter user u",
  "select " . ("x" x $window) . " change_password('a')", ("\x{e9}" x $window) . "create user";
# Every position relative to the scan's 16-byte blocks and the tail.
for my $pad (0 .. 40)
{
	for my $t ("create user", "ALTER\troLE", "pgp_sym_encrypt(x)", "pgp_sym_DECRYPT_bytea ()",
		"select change_password(1)", "create\x{a0}role", "alter\x{2009}user", "create group",
		"crypt(x)", "HMAC (x)", "decrypt_iv(x)", "pgp_pub_decrypt_bytea(x)", "execute p(x)")
	{
		push @texts, ("." x $pad) . $t, ("." x $pad) . $t . ("." x (40 - $pad)), ("\x{e9}" x $pad) . $t;
	}
}


# The fuzzer's seeds and findings, as far as they are texts.
my @files = glob('test/fuzz/corpus/*');
push @files, glob("$ENV{HUSHLET_CLASSIFY_CORPUS}/*") if $ENV{HUSHLET_CLASSIFY_CORPUS};
my $found_files = 0;
for my $f (@files)
{
	my $bytes = slurp_file($f);
	$bytes =~ s/\x00.*//s;
	my $t = eval { decode('UTF-8', $bytes, Encode::FB_CROAK) };
	next unless defined $t && length($t) > 0;
	push @texts, $t;
	$found_files++;
}
ok($found_files > 100, "the fuzzer's seeds are in the corpus ($found_files)");

# The masking cases, with their log_text left out: the corpus's own puts
# each text into the corpus instead of the log.
my $cases = PostgreSQL::Test::Utils::tempdir() . "/cases.inc";
{
	my $inc = slurp_file('test/regress/sql/masking_cases.inc');
	$inc =~ s/^CREATE OR REPLACE FUNCTION log_text.*?^END \$f\$;\n//ms or die "no log_text in the masking cases";
	open(my $fh, '>', $cases) or die "cannot write $cases: $!";
	print $fh $inc;
	close $fh;
}
my @dbs = ('postgres', 'c_db', 'latin1_db', ($icu ? 'icu_db' : ()));

for my $db (@dbs)
{
	my @these = $db eq 'latin1_db' ? grep { !/[^\x00-\xff]/ } @texts : @texts;
	my $file = PostgreSQL::Test::Utils::tempdir() . "/corpus.txt";
	open(my $fh, '>:encoding(UTF-8)', $file) or die "cannot write $file: $!";
	print $fh copy_line($_), "\n" for @these;
	close $fh;

	# The masking cases' texts join the corpus through their own log_text.
	my $out = $node->safe_psql($db, <<EOS);
SET client_encoding = 'UTF8';
SET client_min_messages = warning;
CREATE EXTENSION IF NOT EXISTS hushlet_test;
CREATE TABLE corpus (id serial, t text);
CREATE TABLE patterns AS
  SELECT i, p[1] AS pattern, p[2] AS rule
  FROM generate_series(0, 63) i, hushlet_test_patterns(i) p WHERE p IS NOT NULL;
\\copy corpus (t) FROM '$file'
SELECT count(*) FROM corpus;
CREATE FUNCTION log_text(t text) RETURNS void LANGUAGE sql AS \$f\$
  INSERT INTO corpus (t) VALUES (replace(replace(t, '\\t', chr(9)), '\\n', chr(10)))
\$f\$;
\\i $cases
EOS
	my ($copied) = $out =~ /^(\d+)$/m;
	is($copied, scalar @these, "$db: every generated text is in the corpus");

	my $result = $node->safe_psql($db, <<EOS);
CREATE TABLE verdicts AS
  WITH judged AS MATERIALIZED (SELECT id, t, hushlet_test_rules(t) AS rules FROM corpus)
  SELECT j.id, j.t, p.i, p.rule, j.t ~* p.pattern AS expression, j.rules
  FROM judged j CROSS JOIN patterns p;
SELECT count(*) FILTER (WHERE expression), count(*) FILTER (WHERE expression AND NOT rule = ANY (rules)),
  count(*) FILTER (WHERE NOT expression AND rule = ANY (rules)), (SELECT count(*) FROM corpus)
FROM verdicts;
EOS
	my ($matched, $missed, $more, $texts) = split /\|/, $result;
	ok($texts > scalar @these && $matched > 1000, "$db: $texts texts, $matched matches of a row's expression");
	is($missed, 0, "$db: every match of an expression is found by classification")
	  or diag($node->safe_psql($db,
		q{SELECT i, rule, left(t, 200) FROM verdicts WHERE expression AND NOT rule = ANY (rules) LIMIT 10}));
	ok($more > 0, "$db: classification finds more than the expressions ($more)");
}

# Where the C collation's white space is ASCII only, a no-break space still
# separates the words for classification.
is($node->safe_psql('c_db', qq{SELECT 'ALTER\x{c2}\x{a0}ROLE r' ~* 'alter[[:space:]]+role', hushlet_test_rules('ALTER\x{c2}\x{a0}ROLE r')}),
	'f|{password}', 'c_db: a no-break space is no white space of the collation, a blank for classification');

$node->stop;
done_testing();
