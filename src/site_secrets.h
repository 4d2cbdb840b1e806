/*
 * site_secrets.h
 *		hushlet.mask_columns and hushlet.mask_settings: the application's
 *		columns and settings whose values are secrets.
 *
 * Each setting's check hook parses its list once into a block of the
 * setting's own (its "extra"); the log hook only reads it.
 */
#ifndef HUSHLET_SITE_SECRETS_H
#define HUSHLET_SITE_SECRETS_H

extern "C" {
#include "postgres.h"

#include "utils/guc.h"
}

#include "credential_kinds.h"
#include "application_scan.h"

/* The lists that the settings start with. */
#define DEFAULT_MASK_COLUMNS \
	"password, passwd, pwd, password_hash, passwordhash, hashed_password, encrypted_password, " \
	"secret, client_secret, secret_key, api_secret, token, access_token, refresh_token, auth_token, " \
	"api_token, api_key, apikey, private_key"
#define DEFAULT_MASK_SETTINGS \
	"*.*passw*, *.*secret*, *.*key*, *.*token*, archive_command, restore_command, " \
	"archive_cleanup_command, recovery_end_command, ssl_passphrase_command"

bool		check_mask_columns(char **newval, void **extra, GucSource source);
void		assign_mask_columns(const char *newval, void *extra);
bool		check_mask_settings(char **newval, void **extra, GucSource source);
void		assign_mask_settings(const char *newval, void *extra);

/* The lists in force. */
hushlet::NameList site_secret_columns(void);
hushlet::SettingPatterns site_secret_settings(void);

/*
 * Whether a list names what no word of the table's application rows
 * finds: the application's scans then look at every text.
 */
bool		application_scans_always(void);

#endif							/* HUSHLET_SITE_SECRETS_H */
