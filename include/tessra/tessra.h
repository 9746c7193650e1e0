/* SPDX-License-Identifier: Apache-2.0 */
/*
 * tessra.h: every family of libtessra in one include.
 *
 *   sec_ssl.h, sec_ssl_config.h   the TLS adapter: contexts, connections, session cache, callbacks;
 *                                 credentials, trust anchors, cipher lists, connection queries
 *   pki*.h                        the PKI toolkit: frame, certificates, names (pki.h); PEM;
 *                                 PKCS#7; PKCS#12; keys; PKCS#8; chain validation and hash links
 *   x509_by_dir_ext.h             CA files and hashed CA directories for an X509_STORE
 *   qel_*.h                       the platform services: log and traces, memory, files, time,
 *                                 text, message blocks, debug log file, synchronisation
 *   tessra_version.h              the version of these headers
 */
#ifndef TESSRA_H
#define TESSRA_H

#include "tessra_version.h"

#include "qel_debug.h"
#include "qel_debug_file.h"
#include "qel_fs.h"
#include "qel_mem.h"
#include "qel_msg.h"
#include "qel_sync.h"
#include "qel_text.h"
#include "qel_time.h"

#include "sec_ssl.h"
#include "sec_ssl_config.h"
#include "x509_by_dir_ext.h"

#include "pki.h"
#include "pki_key.h"
#include "pki_pem.h"
#include "pki_pkcs12.h"
#include "pki_pkcs7.h"
#include "pki_pkcs8.h"
#include "pki_validate.h"

#endif /* TESSRA_H */
