# The settings: how the server shows them, who may change them, that
# masking follows hushlet.enable_masking through reloads, that the prefix
# is reserved, and that a late load warns.  The line that the postmaster
# logs at start, and the extension's functions as a check of what the
# server loaded.
use strict;
use warnings FATAL => 'all';

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use Time::HiRes qw(usleep);
use HushletTest;

my $node = PostgreSQL::Test::Cluster->new('settings');
$node->init;
$node->append_conf('postgresql.conf', <<EOC);
shared_preload_libraries = 'hushlet'
hushlet.enable_maskng = on
EOC
$node->start;
my $postmaster_pid = (split /\n/, slurp_file($node->data_dir . '/postmaster.pid'))[0];
my $version = slurp_file('VERSION');
chomp $version;

like(slurp_file($node->logfile),
	qr/WARNING:  invalid configuration parameter name "hushlet.enable_maskng", removing it\n.*DETAIL:  "hushlet" is now a reserved prefix/,
	'a misspelt hushlet line in postgresql.conf is warned about at start');
# One line, the postmaster's.
my @loaded = slurp_file($node->logfile) =~ /(\[\d+\] LOG:  hushlet .* loaded, .*)$/mg;
is_deeply(\@loaded, ["[$postmaster_pid] LOG:  hushlet $version loaded, masking is off"],
	'the postmaster logs one line at start: the version, and masking off');

is( $node->safe_psql(
		'postgres', q{
SELECT name, short_desc, extra_desc, context, vartype, boot_val, setting
FROM pg_settings WHERE name LIKE 'hushlet.%' ORDER BY name}),
	join("\n",
		'hushlet.enable_crash_log|Reports crashes of server processes|On Linux a crashing process writes a backtrace to the server log and to DATADIR/crashdumps; on Windows it leaves a minidump in DATADIR/crashdumps.|postmaster|bool|off|off',
		q{hushlet.enable_masking|Masks passwords and keys in the server log|Before a line is written, asterisks overwrite the passwords of roles, user mappings, servers and connection strings, the arguments of pgcrypto's key functions and of hushlet.mask_functions, and the values bound to such statements.|sighup|bool|off|off},
		'hushlet.mask_columns|Columns whose values are masked|A comma-separated list of column names, matched without letter case. A constant written for such a column is masked: in INSERT\'s VALUES, UPDATE\'s SET, a comparison, a json member of that name, and the rows of a COPY into it.|sighup|string|'
		  . 'password, passwd, pwd, password_hash, passwordhash, hashed_password, encrypted_password, secret, client_secret, secret_key, api_secret, token, access_token, refresh_token, auth_token, api_token, api_key, apikey, private_key|'
		  . 'password, passwd, pwd, password_hash, passwordhash, hashed_password, encrypted_password, secret, client_secret, secret_key, api_secret, token, access_token, refresh_token, auth_token, api_token, api_key, apikey, private_key',
		'hushlet.mask_functions|Further functions whose arguments are masked|A comma-separated list of function names. The argument list of every call of one is masked, in every schema.|sighup|string||',
		'hushlet.mask_settings|Settings whose values are masked|A comma-separated list of setting names or patterns, in which * stands for any characters. The value of such a setting is masked in SET, ALTER ROLE, DATABASE or SYSTEM ... SET, set_config() and the line of a configuration reload.|sighup|string|'
		  . '*.*passw*, *.*secret*, *.*key*, *.*token*, archive_command, restore_command, archive_cleanup_command, recovery_end_command, ssl_passphrase_command|'
		  . '*.*passw*, *.*secret*, *.*key*, *.*token*, archive_command, restore_command, archive_cleanup_command, recovery_end_command, ssl_passphrase_command'
	),
	'the five settings are registered, off, empty or with their default lists');

# The extension: the version of the module that the server loaded, and
# with masking off the text as the log holds it, unmasked, with a notice.
$node->safe_psql('postgres', 'CREATE EXTENSION hushlet');
is($node->safe_psql('postgres', 'SELECT hushlet_version()'), $version,
	'hushlet_version() is VERSION');
my ($ret, $out, $err) = $node->psql('postgres',
	q{SELECT hushlet_mask($$ALTER ROLE r PASSWORD 'masking-off'$$)});
is($out, q{ALTER ROLE r PASSWORD 'masking-off'},
	'hushlet_mask with masking off: the text as the log holds it');
like($err, qr/NOTICE:  hushlet.enable_masking is off: the log holds this text as it is/,
	'and a notice says why');

($ret, $out, $err) =
  $node->psql('postgres', 'SET hushlet.enable_masking = on');
like($err, qr/parameter "hushlet.enable_masking" cannot be changed now/,
	'SET is refused for hushlet.enable_masking');

($ret, $out, $err) = $node->psql('postgres', 'SET hushlet.enable_maskng = off');
isnt($ret, 0, 'SET of a misspelt hushlet setting fails');
like($err, qr/invalid configuration parameter name "hushlet.enable_maskng"\nDETAIL:  "hushlet" is a reserved prefix/,
	'the hushlet prefix is reserved');

# One session all along: the reload reaches the running backend.
my $session = $node->background_psql('postgres');
my $raise = sub {
	my ($secret) = @_;
	my $offset = -s $node->logfile;
	$session->query_safe(
		"DO \$\$BEGIN RAISE LOG 'ALTER ROLE r PASSWORD ''$secret'''; END\$\$");
	return log_since($node, $offset);
};
my $wait_for_setting = sub {
	my ($value) = @_;
	for (1 .. 100)
	{
		return
		  if $session->query_safe(
			"SELECT current_setting('hushlet.enable_masking')") eq $value;
		usleep(100_000);
	}
	die "hushlet.enable_masking never became $value";
};

like($raise->('off-at-start'), qr/PASSWORD 'off-at-start'/,
	'nothing is masked while the setting is off');

# The postmaster logs each change at a reload, hushlet.enable_masking's
# too; its children do not.
my $reload_offset = -s $node->logfile;
$node->safe_psql('postgres',
	'ALTER SYSTEM SET hushlet.enable_masking = on; SELECT pg_reload_conf()');
$wait_for_setting->('on');
my $log = $raise->('on-after-reload');
unlike($log, qr/on-after-reload/, 'a reload turns masking on in a running session');
like($log, qr/PASSWORD\*{18}/, 'the value is masked in place');
is($session->query_safe(q{SELECT hushlet_mask($$ALTER ROLE r PASSWORD 'on-in-function'$$)}),
	'ALTER ROLE r PASSWORD' . ('*' x 17), 'hushlet_mask follows the reload');

$node->safe_psql('postgres',
	'ALTER SYSTEM SET hushlet.enable_masking = off; SELECT pg_reload_conf()');
$wait_for_setting->('off');
like($raise->('off-again'), qr/PASSWORD 'off-again'/,
	'a reload turns masking off again');
my @changes = log_since($node, $reload_offset) =~ /(\[\d+\] LOG:  parameter "hushlet.enable_masking" changed to .*)$/mg;
is_deeply(\@changes,
	[ map { qq{[$postmaster_pid] LOG:  parameter "hushlet.enable_masking" changed to "$_"} } qw(on off) ],
	'the postmaster logs each reload that changes hushlet.enable_masking, once');

# hushlet.mask_functions: the site's functions, whose argument lists are
# masked; a list with an invalid entry is refused whole, and at a reload
# the list in force stays.
$node->safe_psql('postgres',
	'ALTER SYSTEM SET hushlet.enable_masking = on; SELECT pg_reload_conf()');
$wait_for_setting->('on');
my $call_logged = sub {
	my ($secret) = @_;
	my $offset = -s $node->logfile;
	$session->query_safe(
		"DO \$\$BEGIN RAISE LOG 'CALL set_secret(''u'', ''$secret'')'; END\$\$");
	my $log = log_since($node, $offset);
	die "the record of $secret is missing" unless $log =~ /CALL set_secret\(/;
	return $log;
};
like($call_logged->('before-any-list'), qr/before-any-list/,
	'a function not listed is not masked');

$node->safe_psql('postgres',
	q{ALTER SYSTEM SET hushlet.mask_functions = 'audit_log, "Set_Secret"'; SELECT pg_reload_conf()});
for (1 .. 100)
{
	last if $session->query_safe("SELECT current_setting('hushlet.mask_functions')") ne '';
	usleep(100_000);
}
unlike($call_logged->('listed-at-reload'), qr/listed-at-reload/,
	'a reload brings the list to a running session; a quoted name is matched in any case');

for my $case (
	[ 'app.set_secret', qr/DETAIL:  Function name "app.set_secret" has a schema/ ],
	[ '1st_fn', qr/DETAIL:  "1st_fn" is not a function name of ASCII letters/ ],
	[ '"has blank"', qr/DETAIL:  "has blank" is not a function name/ ],
	[ 'a,,b', qr/DETAIL:  List syntax is invalid\./ ])
{
	my ($value, $detail) = @$case;
	($ret, $out, $err) = $node->psql('postgres',
		"ALTER SYSTEM SET hushlet.mask_functions = '" . ($value =~ s/'/''/gr) . "'");
	like($err, qr/invalid value for parameter "hushlet.mask_functions".*\n$detail/,
		"ALTER SYSTEM refuses $value with a reason");
}
for my $case (
	[ 'hushlet.mask_columns', 'users.password', qr/DETAIL:  "users.password" is not a column name/ ],
	[ 'hushlet.mask_columns', 'password,,token', qr/DETAIL:  List syntax is invalid\./ ],
	[ 'hushlet.mask_settings', 'app.key-file', qr/DETAIL:  "app.key-file" is not a setting name or pattern/ ],
	[ 'hushlet.mask_settings', '**', qr/DETAIL:  "\*\*" is not a setting name or pattern/ ])
{
	my ($setting, $value, $detail) = @$case;
	($ret, $out, $err) = $node->psql('postgres', "ALTER SYSTEM SET $setting = '$value'");
	like($err, qr/invalid value for parameter "\Q$setting\E".*\n$detail/,
		"ALTER SYSTEM refuses $value for $setting with a reason");
}

# Written into the file (the one that ALTER SYSTEM writes, which comes
# last) and reloaded, the server keeps the list in force.
my $offset = -s $node->logfile;
$node->append_conf('postgresql.auto.conf', "hushlet.mask_functions = 'set_secret, app.other'\n");
$node->safe_psql('postgres', 'SELECT pg_reload_conf()');
my $refused;
for (1 .. 100)
{
	$refused = log_since($node, $offset);
	last if $refused =~ /parameter "hushlet.mask_functions"/;
	usleep(100_000);
}
like($refused,
	qr/invalid value for parameter "hushlet.mask_functions": "set_secret, app.other"\n.*DETAIL:  Function name "app.other" has a schema/,
	'a reload with an invalid list says which entry and why');
is($session->query_safe('SHOW hushlet.mask_functions'), 'audit_log, "Set_Secret"',
	'the list in force stays');
unlike($call_logged->('after-refused-reload'), qr/after-refused-reload/,
	'and its functions are still masked');

$session->quit;

# The crash-log setting changes only with a restart.
$node->safe_psql('postgres',
	'ALTER SYSTEM SET hushlet.enable_crash_log = on; SELECT pg_reload_conf()');
is($node->safe_psql('postgres', 'SHOW hushlet.enable_crash_log'),
	'off', 'hushlet.enable_crash_log does not change on reload');
$node->safe_psql('postgres', 'ALTER SYSTEM RESET hushlet.enable_crash_log');

# Started with masking on (set above through ALTER SYSTEM), the line says so.
$offset = -s $node->logfile;
$node->restart;
like(log_since($node, $offset), qr/\] LOG:  hushlet \Q$version\E loaded, masking is on\n/,
	'started with masking on, the line at start says on');

$node->stop;

# Loaded other than at server start: one warning, wherever it is loaded.
my $late = PostgreSQL::Test::Cluster->new('late_load');
$late->init;
$late->start;
($ret, $out, $err) = $late->psql('postgres', q{LOAD 'hushlet'; LOAD 'hushlet'});
is($ret, 0, 'LOAD of hushlet works');
my @warnings = $err =~ /WARNING:  (.*)$/mg;
is_deeply(\@warnings, ['hushlet must be loaded through shared_preload_libraries'],
	'LOAD warns once that hushlet masks nothing loaded that way');
like($err, qr/HINT:  Add hushlet to shared_preload_libraries/, 'and says what to do');

# The extension can be made there, but its functions say that the module
# was not loaded at start: the settings' placeholders answer SHOW, the
# functions do not.
$late->append_conf('postgresql.conf', "hushlet.enable_masking = on\n");
$late->reload;
is($late->safe_psql('postgres', 'SHOW hushlet.enable_masking'), 'on',
	'not preloaded, a placeholder setting still answers SHOW');
$late->safe_psql('postgres', 'CREATE EXTENSION hushlet');
for my $call ('hushlet_version()', q{hushlet_mask('ALTER ROLE r PASSWORD ''x''')})
{
	($ret, $out, $err) = $late->psql('postgres', "SELECT $call");
	like($err,
		qr/ERROR:  hushlet is not loaded\nDETAIL:  The server was started without hushlet in shared_preload_libraries: it masks nothing in the log\.\nHINT:  Add hushlet to shared_preload_libraries and restart the server\./,
		"not preloaded, $call fails and says why");
}
$late->safe_psql('postgres', 'DROP EXTENSION hushlet');

$late->safe_psql('postgres',
	q{ALTER SYSTEM SET session_preload_libraries = 'hushlet'; SELECT pg_reload_conf()});
($ret, $out, $err) = $late->psql('postgres', 'SELECT 1');
@warnings = $err =~ /WARNING:  (.*)$/mg;
is_deeply(\@warnings, ['hushlet must be loaded through shared_preload_libraries'],
	'so does session_preload_libraries, once a session');
$late->stop;

done_testing();
