# The server's own scanner is the reference for where literals end.  Over a
# corpus (the pg_regress table's texts, the forms that comments, quotes and
# escapes take, the fuzzer's seeds and whatever it has found), under
# standard_conforming_strings on and off: every string constant that the
# server reads as the value after the keyword PASSWORD of a CREATE/ALTER
# USER/ROLE/SERVER or CREATE GROUP text, and every token that it reads
# inside the argument list of a listed call (a site's function of
# hushlet.mask_functions too), lies wholly inside hushlet's asterisks.
use strict;
use warnings FATAL => 'all';

use Cwd qw(abs_path);
use Encode qw(decode);
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use HushletTest;

requires_companion();

my $node = hushlet_node('server_scanner', "hushlet.mask_functions = 'set_secret'\n",
	extra => [ '--encoding=UTF8', '--locale=C.UTF-8' ]);

my @texts;

# The pg_regress table, as its log_text function turns \t and \n.
my $cases = slurp_file(abs_path('test/regress/sql/masking_cases.inc'));
while ($cases =~ /\$c\$(.*?)\$c\$/gs)
{
	my $t = $1;
	$t =~ s/\\t/\t/g;
	$t =~ s/\\n/\n/g;
	push @texts, $t;
}
ok(@texts > 50, 'the pg_regress table\'s texts were read');

# The forms, each in a statement or two.
push @texts,
  q{CREATE/**/ROLE a PASSWORD 'f01'},
  qq{ALTER -- note\nUSER a PASSWORD 'f02'},
  q{ALTER ROLE a VALID UNTIL 'infinity'PASSWORD 'f03'},
  q{ALTER ROLE a PASSWORD E'f04\' tail' LOGIN},
  q{ALTER ROLE a PASSWORD 'f05\' tail' LOGIN},
  q{ALTER ROLE a PASSWORD $t$f06'A' tail$t$ LOGIN},
  q{ALTER ROLE a PASSWORD /* 'old' */ 'f07' LOGIN},
  qq{ALTER ROLE a PASSWORD 'f08'\n'continued' -- c\n  'more' LOGIN},
  q{ALTER ROLE a PASSWORD U&'f\0030\0039' UESCAPE '\' LOGIN},
  q{ALTER ROLE a PASSWORD E'f10\\\\' LOGIN; ALTER ROLE b PASSWORD 'f11''s' LOGIN},
  q{CREATE USER MAPPING FOR a SERVER s OPTIONS (user 'u', password E'f12\')')},
  q{ALTER ROLE a PASSWORD $$f13$$; ALTER ROLE b PASSWORD $x$f14$x$ CONNECTION LIMIT 1},
  q{SELECT pgp_sym_encrypt/**/('f15', 'k')},
  q{SELECT public."pgp_sym_encrypt"('f16', 'k')},
  q{SELECT "public"."pgp_sym_encrypt"($1, $2)},
  q{SELECT "change_password"('u', 'f17', 'n')},
  q{SELECT pgp_sym_encrypt(E'f18\')', 'k')},
  q{SELECT pgp_sym_encrypt($$f19)$$, 'k')},
  q{SELECT pgp_sym_encrypt("a)b".x, 'f20') FROM t},
  q{SELECT pgp_sym_decrypt(c, 'f21\')') FROM t},
  qq{SELECT pgp_sym_decrypt -- c\n(c, /* ) */ 'f22') FROM t},
  q{SELECT pgp_sym_encrypt_bytea(convert_to('f23', 'UTF8'), U&'k\0061'), pgp_sym_decrypt_bytea(c, $k$f24)$k$)},
  q{SELECT pgp_sym_encrypt('f25', 'k') AS "pgp_sym_decrypt(", '(' FROM t},
  qq{SELECT pgp_sym_encrypt('f26'\n'more', 'k')},
  q{CREATE GROUP g PASSWORD E'f27\' tail' IN ROLE r},
  q{SELECT name FROM users WHERE name = $1 AND pw = crypt(E'f28\')', pw)},
  q{SELECT public."hmac"('d', $k$f29)$k$, 'md5'), encrypt_iv /* ( */ ('d', 'f30', 'iv', 'aes')},
  qq{SELECT decrypt(c, -- )\n 'f31', 'aes'), pgp_pub_decrypt_bytea(c, k, U&'f\0033\0032')},
  q{CALL set_secret('u', /* ) */ 'f33')},
  q{SELECT 'x pgp_sym_encrypt(', pgp_sym_encrypt('f34)', 'k')},
  q{ALTER ROLE a PASSWORD 'f35 password', PASSWORD 'f36' LOGIN},
  q{CREATE SERVER s FOREIGN DATA WRAPPER w OPTIONS (host 'h', password E'f37\' x')},
  qq{ALTER/**/SERVER s OPTIONS (SET password \$\$f38'\$\$, ADD user 'u')};

# The fuzzer's seeds and findings: each up to its first NUL, if it is
# UTF-8.
my @fuzz_files = glob('test/fuzz/corpus/*');
my @found = sort glob('tmp_check_fuzz/corpus/*');
push @fuzz_files, @found[ 0 .. ($#found < 1999 ? $#found : 1999) ];
push @fuzz_files, glob('tmp_check_fuzz/crash-* tmp_check_fuzz/leak-* tmp_check_fuzz/timeout-*');
my $fuzz_texts = 0;
for my $f (@fuzz_files)
{
	open(my $fh, '<:raw', $f) or die "cannot read $f: $!";
	local $/;
	my $bytes = <$fh>;
	close $fh;
	$bytes =~ s/\0.*//s;
	my $t = eval { decode('UTF-8', $bytes, Encode::FB_CROAK) };
	next unless defined $t && length $t;
	push @texts, $t;
	$fuzz_texts++;
}
ok($fuzz_texts > 50, "the fuzzer's seeds were read ($fuzz_texts texts)");

my $file = PostgreSQL::Test::Utils::tempdir() . "/corpus.txt";
open(my $fh, '>:encoding(UTF-8)', $file) or die "cannot write $file: $!";
print $fh copy_line($_), "\n" for @texts;
close $fh;

my ($stdout, $stderr);
$node->psql('postgres', <<'EOS' . "\\copy corpus (t) FROM '$file'\n", stderr => \$stderr, on_error_stop => 1);
SET client_encoding = 'UTF8';
CREATE TABLE corpus (id serial, t text);

-- Whether bytes [s, e) of b are all asterisks.
CREATE FUNCTION all_masked(b bytea, s int, e int) RETURNS bool LANGUAGE sql AS $$
  SELECT substring(b FROM s + 1 FOR e - s) = decode(repeat('2a', e - s), 'hex')
$$;

-- For one text: 'skipped' when the server's scanner refuses it, else the
-- number of literals and list tokens checked and where one was not masked.
CREATE FUNCTION check_text(t text, OUT checked int, OUT failures text, OUT skipped bool)
LANGUAGE plpgsql AS $f$
DECLARE
  k text[]; s int[]; e int[]; n text[];
  masked bytea;
  cnt int;
  j int;
  depth int;
  password_text bool := false;
  selected bool := false;
BEGIN
  checked := 0; failures := ''; skipped := false;
  BEGIN
    SELECT array_agg(kind ORDER BY token_start), array_agg(token_start ORDER BY token_start),
           array_agg(token_end ORDER BY token_start), array_agg(name ORDER BY token_start)
      INTO k, s, e, n FROM hushlet_test_tokens(t);
  EXCEPTION WHEN others THEN
    skipped := true;
    RETURN;
  END;
  IF k IS NULL THEN
    RETURN;
  END IF;
  masked := convert_to(hushlet_test_masked(t), getdatabaseencoding());
  cnt := array_length(k, 1);
  FOR i IN 1 .. cnt - 1 LOOP
    IF k[i] = 'keyword' AND n[i] IN ('create', 'alter') AND k[i + 1] = 'keyword'
       AND (n[i + 1] IN ('user', 'role', 'server') OR (n[i] = 'create' AND n[i + 1] = 'group')) THEN
      password_text := true;
    END IF;
  END LOOP;
  FOR i IN 1 .. cnt - 1 LOOP
    IF k[i] = 'keyword' AND n[i] = 'select' THEN
      selected := true;
    END IF;
    IF password_text AND k[i] = 'keyword' AND n[i] = 'password' AND k[i + 1] = 'string' THEN
      checked := checked + 1;
      IF NOT all_masked(masked, s[i + 1], e[i + 1]) THEN
        failures := failures || format(' password value at byte %s', s[i + 1]);
      END IF;
    END IF;
    IF k[i] = 'ident' AND k[i + 1] = '('
       AND (n[i] IN ('pgp_sym_encrypt', 'pgp_sym_decrypt', 'pgp_sym_encrypt_bytea', 'pgp_sym_decrypt_bytea',
                     'crypt', 'hmac', 'encrypt', 'decrypt', 'encrypt_iv', 'decrypt_iv',
                     'pgp_pub_decrypt', 'pgp_pub_decrypt_bytea', 'set_secret')
            OR (n[i] = 'change_password' AND selected)) THEN
      depth := 1;
      j := i + 2;
      WHILE j <= cnt LOOP
        IF k[j] = '(' THEN
          depth := depth + 1;
        ELSIF k[j] = ')' THEN
          depth := depth - 1;
          EXIT WHEN depth = 0;
        END IF;
        j := j + 1;
      END LOOP;
      -- A list that never closes is no credential text (a known limit).
      IF depth = 0 THEN
        FOR x IN i + 2 .. j - 1 LOOP
          checked := checked + 1;
          IF NOT all_masked(masked, s[x], e[x]) THEN
            failures := failures || format(' %s of %s at byte %s', k[x], n[i], s[x]);
          END IF;
        END LOOP;
      END IF;
    END IF;
  END LOOP;
END $f$;
EOS

for my $setting ('on', 'off')
{
	$node->psql('postgres', <<EOS, stdout => \$stdout, stderr => \$stderr, on_error_stop => 1);
SET standard_conforming_strings = $setting;
SELECT count(*), sum(c.checked), count(*) FILTER (WHERE c.skipped),
       coalesce(string_agg(format('%s:%s', corpus.id, c.failures), E'\\n') FILTER (WHERE c.failures <> ''), '')
  FROM corpus, LATERAL check_text(corpus.t) c;
EOS
	my ($texts, $checked, $skipped, $failures) = split(/\|/, $stdout, 4);
	is($texts, scalar @texts, "standard_conforming_strings $setting: every text was checked")
	  or diag($stderr);
	cmp_ok($checked, '>', 200, "standard_conforming_strings $setting: $checked literals and list tokens checked");
	note("standard_conforming_strings $setting: $skipped texts refused by the server's scanner");
	is($failures // '', '', "standard_conforming_strings $setting: each lies inside hushlet's asterisks");
	if ($failures)
	{
		for my $line (grep { length } (split /\n/, $failures)[ 0 .. 9 ])
		{
			my ($id) = $line =~ /^(\d+):/ or next;
			diag("text $id: " . $texts[ $id - 1 ] . "\n  $line");
		}
	}
}

$node->stop;
done_testing();
