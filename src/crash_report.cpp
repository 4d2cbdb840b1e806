/*
 * crash_report.cpp
 *		The crash handler of platforms whose server has none (crash_report.h).
 *
 * The handler catches SIGSEGV, SIGBUS, SIGILL and SIGABRT.  SIGFPE is left
 * alone: the server turns it into an ordinary error.  It runs on an
 * alternate stack, so that a stack overflow is caught too, and takes nothing
 * from the heap: it writes the signal, the process id and a backtrace to
 * crashdumps/postgres-pid<pid>-<seconds since 1970>.txt and to standard
 * error, which is the server log or leads to it, through write(2) from
 * buffers on its stack.  The frames' names come from the loader (dladdr);
 * those that the process can change, its title among them, are written with
 * their control bytes escaped, so that each frame is one line.  Then it puts
 * the signal back to its default action and raises it again, so that the
 * server's crash recovery, and a core dump where they are enabled, happen
 * as without the handler.
 */
#ifndef _WIN32

#include "crash_report.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#ifdef __GLIBC__
#include <link.h>
#endif
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace
{

struct CrashSignal
{
	int			signo;
	const char *name;
};

constexpr std::array<CrashSignal, 4> crash_signals = {{
	{SIGSEGV, "SIGSEGV"},
	{SIGBUS, "SIGBUS"},
	{SIGILL, "SIGILL"},
	{SIGABRT, "SIGABRT"},
}};

/* Relative to the data directory, the server's working directory. */
constexpr char crashdump_prefix[] = "crashdumps/postgres-pid";

constexpr int max_frames = 64;

/* Room to run the handler when the process's own stack is used up. */
constexpr std::size_t alt_stack_size = 64 * 1024;
alignas(16) char alt_stack[alt_stack_size];

/*
 * A report's text on its way to one file descriptor, built without the heap:
 * it is written out at each line end (a line in one write, as far as it fits,
 * so that the lines of processes that share the log stay whole), whenever
 * the buffer fills, and at the end.
 */
struct ReportOut
{
	int			fd;
	char		buf[1024];
	std::size_t len;
};

void
write_all(int fd, const char *data, std::size_t len)
{
	while (len > 0)
	{
		ssize_t		n = write(fd, data, len);

		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return;
		data += n;
		len -= static_cast<std::size_t>(n);
	}
}

void
flush(ReportOut &out)
{
	if (out.fd >= 0)
		write_all(out.fd, out.buf, out.len);
	out.len = 0;
}

void
put_char(ReportOut &out, char c)
{
	if (out.len == sizeof(out.buf))
		flush(out);
	out.buf[out.len++] = c;
	if (c == '\n')
		flush(out);
}

void
put(ReportOut &out, const char *s)
{
	while (*s != '\0')
		put_char(out, *s++);
}

void
put_unsigned(ReportOut &out, std::uintmax_t value, unsigned base)
{
	char		digits[32];
	int			n = 0;

	do
	{
		digits[n++] = "0123456789abcdef"[value % base];
		value /= base;
	} while (value != 0);
	while (n > 0)
		put_char(out, digits[--n]);
}

/*
 * Puts a text that comes from the process, such as its title (which holds
 * the role and database names of a backend), with every control byte and
 * the backslash escaped: the text then stays within its line, and no name
 * can write lines of its own into the report.
 */
void
put_escaped(ReportOut &out, const char *s)
{
	for (; *s != '\0'; s++)
	{
		unsigned char c = static_cast<unsigned char>(*s);

		if (c == '\\')
			put(out, "\\\\");
		else if (c == '\n')
			put(out, "\\n");
		else if (c == '\r')
			put(out, "\\r");
		else if (c == '\t')
			put(out, "\\t");
		else if (c < 0x20 || c == 0x7f)
		{
			put(out, "\\x");
			put_char(out, "0123456789abcdef"[c >> 4]);
			put_char(out, "0123456789abcdef"[c & 0xf]);
		}
		else
			put_char(out, static_cast<char>(c));
	}
}

/*
 * One frame of the backtrace, as glibc's backtrace_symbols_fd writes it
 * ("object(symbol+0xoffset) [0xaddress]", the offset from the object's load
 * address where no symbol is known), with the object's and the symbol's
 * names escaped.  The object of the server's own executable is named by
 * argv[0], which the server overwrites with the process title.
 */
void
put_frame(ReportOut &out, void *frame)
{
	std::uintptr_t address = reinterpret_cast<std::uintptr_t>(frame);
	Dl_info		info = {};
	std::uintptr_t base = 0;
	bool		found;

#ifdef __GLIBC__
	struct link_map *map = nullptr;

	found = dladdr1(frame, &info, reinterpret_cast<void **>(&map), RTLD_DL_LINKMAP) != 0;
	if (found && map != nullptr)
		base = static_cast<std::uintptr_t>(map->l_addr);
#else
	found = dladdr(frame, &info) != 0;
	if (found)
		base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
#endif

	if (found && info.dli_fname != nullptr && info.dli_fname[0] != '\0')
	{
		put_escaped(out, info.dli_fname);
		if (info.dli_sname != nullptr || base != 0)
		{
			std::uintptr_t from = info.dli_sname != nullptr
				? reinterpret_cast<std::uintptr_t>(info.dli_saddr) : base;

			put(out, "(");
			if (info.dli_sname != nullptr)
				put_escaped(out, info.dli_sname);
			put(out, address >= from ? "+0x" : "-0x");
			put_unsigned(out, address >= from ? address - from : from - address, 16);
			put(out, ")");
		}
		put(out, " ");
	}
	put(out, "[0x");
	put_unsigned(out, address, 16);
	put(out, "]\n");
}

const char *
signal_name(int signo)
{
	for (const CrashSignal &s : crash_signals)
		if (s.signo == signo)
			return s.name;
	return "?";
}

/*
 * The report: its first line (the signal, the process id and, for a fault,
 * its address), where it was written (standard error only), and the
 * backtrace.
 */
void
write_report(ReportOut &out, int signo, const siginfo_t *info, const char *path,
			 bool written, void *const *frames, int nframes)
{
	put(out, "hushlet: crash report: process ");
	put_unsigned(out, static_cast<std::uintmax_t>(getpid()), 10);
	put(out, " received signal ");
	put_unsigned(out, static_cast<std::uintmax_t>(signo), 10);
	put(out, " (");
	put(out, signal_name(signo));
	put(out, ")");
	if (info != nullptr && signo != SIGABRT)
	{
		put(out, ", fault address 0x");
		put_unsigned(out, reinterpret_cast<std::uintptr_t>(info->si_addr), 16);
	}
	put(out, "\n");
	if (out.fd == STDERR_FILENO)
	{
		put(out, written ? "hushlet: crash report written to "
			: "hushlet: crash report could not be written to ");
		put(out, path);
		put(out, "\n");
	}
	put(out, "backtrace:\n");
	for (int i = 0; i < nframes; i++)
		put_frame(out, frames[i]);
	flush(out);
}

void
crash_signal_handler(int signo, siginfo_t *info, void *)
{
	void	   *frames[max_frames];
	int			nframes = backtrace(frames, max_frames);
	ReportOut	name = {};
	ReportOut	out = {};
	ReportOut	err = {};

	/* The report file's path (far shorter than the buffer), for open(2). */
	name.fd = -1;
	put(name, crashdump_prefix);
	put_unsigned(name, static_cast<std::uintmax_t>(getpid()), 10);
	put(name, "-");
	put_unsigned(name, static_cast<std::uintmax_t>(time(nullptr)), 10);
	put(name, ".txt");
	put_char(name, '\0');
	const char *path = name.buf;

	out.fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
	err.fd = STDERR_FILENO;
	if (out.fd >= 0)
		write_report(out, signo, info, path, true, frames, nframes);
	write_report(err, signo, info, path, out.fd >= 0, frames, nframes);

	if (out.fd >= 0)
		(void) close(out.fd);

	/*
	 * The default action, once the handler returns: a fault is raised again
	 * by the same instruction; a signal sent or raised is pending until then.
	 */
	struct sigaction dfl = {};

	dfl.sa_handler = SIG_DFL;
	sigemptyset(&dfl.sa_mask);
	(void) sigaction(signo, &dfl, nullptr);
	(void) raise(signo);
}

void
set_crash_signals(const struct sigaction &action)
{
	for (const CrashSignal &s : crash_signals)
		(void) sigaction(s.signo, &action, nullptr);
}

}							/* namespace */

namespace hushlet
{

void
install_crash_report()
{
	/* backtrace() loads the unwinder on its first call: not in the handler. */
	void	   *frame[1];

	(void) backtrace(frame, 1);

	stack_t		stack = {};

	stack.ss_sp = alt_stack;
	stack.ss_size = sizeof(alt_stack);
	stack.ss_flags = 0;
	(void) sigaltstack(&stack, nullptr);

	struct sigaction action = {};

	action.sa_sigaction = crash_signal_handler;
	action.sa_flags = SA_SIGINFO | SA_ONSTACK;
	/* A second fault inside the handler ends the process at once. */
	sigemptyset(&action.sa_mask);
	for (const CrashSignal &s : crash_signals)
		sigaddset(&action.sa_mask, s.signo);
	set_crash_signals(action);
}

}							/* namespace hushlet */

#endif							/* !_WIN32 */
