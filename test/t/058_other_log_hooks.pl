# Every other module's log hook sees masked texts only, wherever it stands in
# shared_preload_libraries: pgaudit's AUDIT lines, in the server log and in
# the file of pgauditlogtofile, which copies them from its own emit-log hook
# before it calls the hook it found; and a companion hook that copies every
# record before it chains, in the postmaster, background workers (pg_cron)
# and backends.  Each AUDIT line keeps pgaudit's fields, its own words
# ("<REDACTED>", "<none>") included; one without a credential stays as it
# was.  Each case has its own secret: the words with "sec-".
use strict;
use warnings FATAL => 'all';

use JSON::PP;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use HushletTest;

# The fields of a CSV record (one line, no line end inside a field).
sub csv_fields
{
	my ($text) = @_;
	my @fields;
	my $pos = 0;
	for (;;)
	{
		if (substr($text, $pos, 1) eq '"')
		{
			# A quote inside is doubled, or (pgauditlogtofile of 18) escaped.
			$text =~ /\G"((?:[^"\\]|""|\\.)*)"/gc or die "unclosed quote in: $text";
			(my $f = $1) =~ s/""|\\(.)/defined $1 ? $1 : '"'/ge;
			push @fields, $f;
		}
		else
		{
			$text =~ /\G([^,]*)/gc;
			push @fields, $1;
		}
		$pos = pos($text);
		last if $pos >= length($text);
		substr($text, $pos, 1) eq ',' or die "no comma after a field at $pos in: $text";
		pos($text) = ++$pos;
		if ($pos == length($text))
		{
			push @fields, '';
			last;
		}
	}
	return @fields;
}

# pgaudit's fields of each AUDIT line in a log file of the given kind.
sub audit_lines
{
	my ($kind, $text) = @_;
	my @messages;
	for my $line (split /\n/, $text)
	{
		if ($kind eq 'log')
		{
			push @messages, $1 if $line =~ /LOG:  (AUDIT: .*)$/;
		}
		elsif ($kind eq 'csv')
		{
			my @f = eval { csv_fields($line) } or next;
			push @messages, $f[13] if ($f[13] // '') =~ /^AUDIT: /;
		}
		elsif ($kind eq 'json')
		{
			my $record = decode_json($line);
			push @messages, $record->{message} if ($record->{message} // '') =~ /^AUDIT: /;
		}
	}
	return map { [ csv_fields(substr($_, length 'AUDIT: ')) ] } @messages;
}

# pgauditlogtofile's record: the session's 12 fields, pgaudit's 9, and 9
# more, of which it leaves the context unquoted: only the records without
# one are read.
sub audit_file_lines
{
	my ($text) = @_;
	my @lines;
	for my $line (split /\n/, $text)
	{
		my @f = csv_fields($line);
		push @lines, [ @f[ 12 .. 20 ] ] if @f == 30;
		# pgauditlogtofile of 18 writes fewer fields before the AUDIT line's,
		# more after, and its statement and parameters as one field: the
		# line's own CSV.
		push @lines, [ @f[ 10 .. 16 ], csv_fields($f[17]) ] if @f == 34;
	}
	return @lines;
}

# The cases, for the secrets of one tag: each statement, and the fields
# after the ids of the AUDIT lines that it must leave (class, command,
# object type, object name, statement, parameters; a string is compared
# as it is, a pattern matched).
sub cases
{
	my ($tag) = @_;
	my %s = map { $_ => "sec-$tag-$_" } qw(data key prepared password literal forged);
	$s{data} .= '"x,1';
	my $n = sub { length $s{ $_[0] } };
	return (
		[ 'a bound key',
			qq{SELECT pgp_sym_decrypt(pgp_sym_encrypt(\$1, \$2), \$2) AS bound_key \\bind '$s{data}' '$s{key}' \\g},
			[ 'READ', 'SELECT', '', '', qr/^SELECT pgp_sym_decrypt\(\*+\) AS bound_key$/,
				qr/^"\*{${\($n->('data') + 3)}}",\*{${\$n->('key')}}$/ ],
			[ 'FUNCTION', 'EXECUTE', 'FUNCTION', 'public.pgp_sym_encrypt',
				qr/^SELECT pgp_sym_decrypt\(\*+\) AS bound_key$/, '<none>' ] ],
		[ 'a prepared statement with a parameter',
			qq{PREPARE enc(text) AS SELECT pgp_sym_encrypt('d', \$1) AS prepared_key;\nEXECUTE enc('$s{prepared}')},
			[ 'READ', 'SELECT', '', '', q{PREPARE enc(text) AS SELECT pgp_sym_encrypt(*******) AS prepared_key},
				'*' x $n->('prepared') ],
			[ 'MISC', 'EXECUTE', '', '', 'EXECUTE enc(' . ('*' x ($n->('prepared') + 2)) . ')', '<none>' ] ],
		[ 'ALTER ROLE with a password',
			qq{ALTER ROLE audit_role PASSWORD '$s{password}' VALID UNTIL 'infinity'},
			[ 'ROLE', 'ALTER ROLE', '', '', 'ALTER ROLE audit_role PASSWORD <REDACTED>', '<none>' ] ],
		[ 'a literal key',
			qq{SELECT pgp_sym_encrypt('data', '$s{literal}') AS literal_key},
			[ 'READ', 'SELECT', '', '', qr/^SELECT pgp_sym_encrypt\(\*{${\($n->('literal') + 10)}}\) AS literal_key$/,
				'<none>' ] ],
		# Not raised by pgaudit: masked as any message is.
		[ 'a RAISE dressed up as an AUDIT line',
			qq{DO \$\$BEGIN RAISE LOG 'AUDIT: SESSION,1,1,ALTER ROLE r PASSWORD %,SELECT,,,x,<none>', }
			  . qq{quote_literal('$s{forged}'); END\$\$} ],
		[ 'a text without credentials',
			q{SELECT 'a,b' AS "x""y", $1::text AS plain \bind 'plain,"value"' \g},
			[ 'READ', 'SELECT', '', '', q{SELECT 'a,b' AS "x""y", $1::text AS plain}, q{"plain,""value"""} ] ],
	);
}

# Whether an AUDIT line's fields are as expected (its first three: the
# audit type and two ids).
sub audit_line_is
{
	my ($fields, $expected) = @_;
	return 0 unless @$fields == 9 && $fields->[0] eq 'SESSION' && $fields->[1] =~ /^\d+$/ && $fields->[2] =~ /^\d+$/;
	for my $i (0 .. $#$expected)
	{
		my ($got, $want) = ($fields->[ $i + 3 ], $expected->[$i]);
		return 0 unless ref $want ? $got =~ $want : $got eq $want;
	}
	return 1;
}

# Runs the cases of the tag; then each expected AUDIT line must be among
# the lines given by the reader, and no secret of the tag in any text.
sub run_cases
{
	my ($node, $tag) = @_;
	my @cases = cases($tag);
	for my $case (@cases)
	{
		my ($name, $sql) = @$case;
		my ($ret, $out, $err) = $node->psql('postgres', $sql);
		is($ret, 0, "$tag: $name runs") or diag($err);
	}
	return @cases;
}

sub check_audit_lines
{
	my ($label, $lines, $cases) = @_;
	for my $case (@$cases)
	{
		my ($name, $sql, @expected) = @$case;
		for my $e (@expected)
		{
			ok((grep { audit_line_is($_, $e) } @$lines), "$label: $name: its AUDIT line is there, $e->[0] $e->[1]")
			  or diag(explain([ grep { $_->[3] eq $e->[0] } @$lines ]));
		}
	}
}

sub no_secret
{
	my ($label, $text, $tag) = @_;
	my @leaks = $text =~ /(sec-\Q$tag\E[^\s,"']*)/g;
	is_deeply(\@leaks, [], "$label: no secret");
}

for my $order (
	# pgauditlogtofile logs a record as it loads, before the companion is in.
	[ 'before', 'pg_cron,pgaudit,hushlet,pgauditlogtofile,hushlet_test' ],
	[ 'after', 'pg_cron,pgaudit,pgauditlogtofile,hushlet_test,hushlet' ])
{
	my ($where, $preload) = @$order;
	my $node = PostgreSQL::Test::Cluster->new("other_hooks_$where");
	$node->init;
	my $copy_log = $node->basedir . '/copy.log';
	$node->append_conf('postgresql.conf', <<EOC);
shared_preload_libraries = '$preload'
hushlet.enable_masking = on
hushlet_test.copy_log = '$copy_log'
logging_collector = on
log_destination = 'stderr,csvlog,jsonlog'
log_directory = 'log'
pgaudit.log = 'all'
pgaudit.log_parameter = on
pgaudit.log_directory = 'audit'
pgaudit.log_filename = 'audit.log'
cron.use_background_workers = on
max_worker_processes = 16
include_if_exists = 'note.conf'
EOC
	$node->start;
	$node->safe_psql('postgres', q{
CREATE EXTENSION pgcrypto;
CREATE EXTENSION pgaudit;
CREATE EXTENSION pg_cron;
CREATE ROLE audit_role;
});

	# pgauditlogtofile takes the AUDIT lines into its file.
	my $tag = "$where-file";
	my @cases = run_cases($node, $tag);

	# A job of pg_cron runs in a background worker; the scheduler, another,
	# logs its command.
	my $cron_key = "sec-$tag-cron";
	my $job = $node->safe_psql('postgres',
		qq{SELECT cron.schedule('audit', '1 seconds', \$\$SELECT pgp_sym_encrypt('d', '$cron_key') AS cron_key\$\$)});
	my $audit_file = $node->data_dir . '/audit/audit.log';
	my $cron_line = qr/,"?READ"?,"?SELECT"?,(?:"")?,(?:"")?,"?\\?"SELECT pgp_sym_encrypt\(\*+\) AS cron_key\\?",<none>"?,/;
	for (1 .. 60)
	{
		last if -f $audit_file && slurp_file($audit_file) =~ $cron_line;
		sleep 1;
	}
	$node->safe_psql('postgres', 'SELECT cron.unschedule(jobid) FROM cron.job');

	# At a reload the postmaster logs a changed setting with its new value.
	my $note_key = "sec-$tag-postmaster";
	open(my $fh, '>', $node->data_dir . '/note.conf') or die $!;
	print $fh "myapp.note = 'ALTER ROLE r PASSWORD ''$note_key'''\n";
	close $fh;
	$node->reload;
	for (1 .. 60)
	{
		last if slurp_file($copy_log) =~ /parameter "myapp.note" changed to/;
		sleep 1;
	}

	my $audit = slurp_file($audit_file);
	no_secret("$where, audit file", $audit, $tag);
	like($audit, $cron_line, "$where, audit file: the AUDIT line of the job of pg_cron is there, masked");
	check_audit_lines("$where, audit file", [ audit_file_lines($audit) ], \@cases);

	my $copied = slurp_file($copy_log);
	no_secret("$where, copied by the companion hook", $copied, $tag);
	like($copied, qr/^\[postmaster\] parameter "myapp.note" changed to "ALTER ROLE r PASSWORD\*{${\(length($note_key) + 3)}}"$/m,
		"$where, copied: the postmaster's record of the reload is there, masked");
	like($copied, qr/^\[pg_cron launcher\] cron job $job starting: SELECT pgp_sym_encrypt\(\*+\) AS cron_key$/m,
		"$where, copied: the scheduler's record of the job is there, masked");
	like($copied, qr/^\[pg_cron\] AUDIT: SESSION,\d+,1,READ,SELECT,,,"SELECT pgp_sym_encrypt\(\*+\) AS cron_key",<none>$/m,
		"$where, copied: so is the AUDIT line of the worker that ran it");

	# Without its directory pgauditlogtofile hands the AUDIT lines on to the
	# server log.
	$node->append_conf('postgresql.conf', "pgaudit.log_directory = ''\n");
	$node->reload;
	$node->poll_query_until('postgres', q{SELECT current_setting('pgaudit.log_directory') = ''})
	  or die 'pgaudit.log_directory was not reloaded';
	$tag = "$where-log";
	@cases = run_cases($node, $tag);
	my %by_kind = %{ logs_by_kind($node) };
	is_deeply([ sort keys %by_kind ], [qw(csv json log)], "$where: all three log files written");
	for my $kind (sort keys %by_kind)
	{
		no_secret("$where, $kind", $by_kind{$kind}, $where);
		check_audit_lines("$where, $kind", [ audit_lines($kind, $by_kind{$kind}) ], \@cases);
	}
	$node->stop;
}

done_testing();
