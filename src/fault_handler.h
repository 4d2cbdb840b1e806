/*
 * fault_handler.h
 *		Crash-dump support: acts on hushlet.enable_crash_log at load.
 */
#ifndef HUSHLET_FAULT_HANDLER_H
#define HUSHLET_FAULT_HANDLER_H

/* The value of hushlet.enable_crash_log (a server-start setting). */
extern bool enable_crash_log;

/*
 * With the setting on: installs the crash handler and makes sure that the
 * directory "crashdumps" exists in the data directory, or raises an ERROR.
 * With it off: clears the crash handler and looks at nothing on disk.
 * Runs once per process, as the last step of _PG_init.
 */
void		configure_crash_handling(void);

/* Makes sure that a directory exists at the path, or raises an ERROR. */
void		create_directory(const char *path);

#endif							/* HUSHLET_FAULT_HANDLER_H */
