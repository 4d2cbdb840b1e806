#!/usr/bin/perl
# The release files agree with VERSION, where the release's version is
# written: META.json (PGXN), NEWS, the Debian changelog, the file names in
# the README and docs/, PGFILEDESC of the Makefile, HUSHLET_VERSION of
# Makefile.win, the extension's version; and the links of the
# documentation.  Run from the top of the tree: perl test/release/check_release.pl
use strict;
use warnings;
use JSON::PP;
use Test::More;

sub slurp
{
	my ($path) = @_;
	open(my $fh, '<', $path) or die "$path: $!";
	local $/;
	return scalar <$fh>;
}

my $version = slurp('VERSION');
like($version, qr/^\d+\.\d+\.\d+\n\z/, 'VERSION holds one semantic version');
chomp $version;

# META.json, by PGXN's meta-spec 1.0.0.
my $meta = JSON::PP->new->decode(slurp('META.json'));
for my $key (qw(name abstract version maintainer license provides meta-spec))
{
	ok(defined $meta->{$key}, "META.json has $key");
}
is($meta->{name}, 'hushlet', 'META.json: name');
is($meta->{version}, $version, 'META.json: version is VERSION');
is($meta->{'meta-spec'}{version}, '1.0.0', 'META.json: meta-spec 1.0.0');
is($meta->{license}, 'postgresql', 'META.json: the PostgreSQL licence');
my $provided = $meta->{provides}{hushlet};
is($provided->{version}, $version, 'META.json: provides hushlet at VERSION');
ok(-f $provided->{file}, "META.json: provided file $provided->{file} exists");
ok(!defined $provided->{docfile} || -f $provided->{docfile}, 'META.json: docfile exists');
like($meta->{prereqs}{runtime}{requires}{PostgreSQL} // '',
	qr/^>= 17\.0\.0, < 19\.0\.0$/, 'META.json: needs PostgreSQL 17 or 18');
is($meta->{release_status} // 'stable', 'stable', 'META.json: a stable release');

# NEWS: the newest entry is this release.
my ($news) = slurp('NEWS') =~ /^Version (\S+)/m;
is($news, $version, 'NEWS: the first entry is VERSION');

# The Debian package: upstream version VERSION, any Debian revision.
my ($debian) = slurp('debian/changelog') =~ /\A(\S+) \(([^)]+)\)/ ? ($2) : ();
like($debian // '', qr/^\Q$version\E-\d+$/, 'debian/changelog: VERSION-N');

# The file names that the README and docs/ give for this release's packages.
my @docs = ('README.md', sort glob('docs/*.md'));
my @named = map { slurp($_) =~ /(postgresql-1[0-9]-hushlet_[0-9.]+-|hushlet-[0-9.]+-windows-x64\.zip)/g } @docs;
ok((grep { /^postgresql/ } slurp('README.md') =~ /(postgresql-1[0-9]-hushlet_[0-9.]+-)/g) > 0,
	'README names the release files');
is_deeply([ grep { !/[_-]\Q$version\E-/ } @named ], [], 'README and docs/: their version is VERSION');

# The documentation's links within the tree: each names a file that exists,
# and a heading of it where it names one (as GitHub makes the anchors).
sub anchors
{
	my ($path) = @_;
	my %anchors;
	for my $heading (slurp($path) =~ /^#+ (.+)$/mg)
	{
		(my $anchor = lc $heading) =~ s/[^\w\- ]//g;
		$anchor =~ s/ /-/g;
		$anchors{$anchor} = 1;
	}
	return \%anchors;
}
my @broken;
for my $doc (@docs)
{
	(my $dir = $doc) =~ s{[^/]*$}{};
	my $text = slurp($doc);
	$text =~ s/^```.*?^```//msg;
	for my $link ($text =~ /\]\(([^)\s]+)\)/g)
	{
		next if $link =~ m{^[a-z]+:};
		my ($file, $anchor) = $link =~ /^([^#]*)(?:#(.*))?$/;
		my $target = $file eq '' ? $doc : "$dir$file";
		1 while $target =~ s{[^/]+/\.\./}{};
		if (!-e $target) { push @broken, "$doc: $link"; next; }
		push @broken, "$doc: $link" if defined $anchor && !anchors($target)->{$anchor};
	}
}
is_deeply(\@broken, [], 'README and docs/: every link within the tree leads to a file and heading');
ok(-d 'docs' && (grep { $_ eq 'docs' } split /\n/, slurp('debian/docs')),
	'debian/docs installs docs/ beside the README');

# Makefile.win (nmake cannot read VERSION) names it too.
my ($win_version) = slurp('Makefile.win') =~ /^HUSHLET_VERSION = (\S+)$/m;
is($win_version, $version, 'Makefile.win: HUSHLET_VERSION is VERSION');

# The extension's version is the release's major.minor, and its script is
# the one the Makefile installs.
my ($default_version) = slurp('hushlet.control') =~ /^default_version = '([^']*)'$/m;
my ($major_minor) = $version =~ /^(\d+\.\d+)\./;
is($default_version, $major_minor, 'hushlet.control: default_version is VERSION\'s major.minor');
ok(-f "hushlet--$major_minor.sql", "hushlet--$major_minor.sql exists");

# The licence text.
my $license = slurp('LICENSE');
like($license, qr/Copyright \(c\) \d{4}, the hushlet developers/, 'LICENSE: copyright');
like($license, qr/Permission to use, copy, modify, and distribute this software/,
	'LICENSE: the PostgreSQL licence');

# PGFILEDESC as the Makefile sets it (the Makefile needs pg_config).
my $pgfiledesc = `make -s --no-print-directory -f Makefile -f - print-pgfiledesc <<'MK'
print-pgfiledesc:
	\@echo '\$(PGFILEDESC)'
MK`;
like($pgfiledesc, qr/^"hushlet \Q$version\E - /, 'PGFILEDESC names VERSION');

done_testing();
