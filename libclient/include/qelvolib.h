/*
 * qelvolib.h - public interface of the HSM client library (libqelvolib.so).
 *
 * Every export returns a 32-bit signed error code (0 is success; see the D_* constants below and
 * DGetErrorString). Output buffers are passed with a pointer to their length: a null buffer asks for
 * the size, a buffer that is too small gives D_MORE_DATA with the size needed, and on success the
 * length holds the bytes written. Blocks that the library allocates for the caller are released with
 * DFree; handles with their own close or destroy export.
 *
 * A session and every handle made on it are used by one thread at a time; different sessions may be
 * used from different threads at once.
 */
#ifndef QELVOLIB_H
#define QELVOLIB_H

/* Shared definitions: DAPI, the opaque handles, fixed-size checks. */
#include "qelvo/base.h"

/* One header per export family; each can also be included alone. */
#include "qelvo/alg.h"
#include "qelvo/errors.h"
#include "qelvo/library.h"
#include "qelvo/session.h"
#include "qelvo/lb.h"
#include "qelvo/discovery.h"
#include "qelvo/keys.h"
#include "qelvo/hash.h"
#include "qelvo/sign.h"

/* ---- Families added later: one line each, in the order they land. ----------------------------- */
/* @@FAMILY-HEADERS-BEGIN@@ */
/* Object metadata and the HSM's PKCS #11 token information. */
#include "qelvo/metadata.h"
/* Encryption and decryption. */
#include "qelvo/crypt.h"
/* Users and trusts. */
#include "qelvo/users.h"
/* HSM information, statistics and administration. */
#include "qelvo/admin.h"
/* Certificates, PKCS #7, #8, #10 and #12. */
#include "qelvo/certs.h"
/* Key export and import, random bytes, key material, derivation and ECDH. */
#include "qelvo/keyxfer.h"
/* Objects and files, PKCS #11 maps, access tokens and base64. */
#include "qelvo/objects.h"
/* XML signatures. */
#include "qelvo/xml.h"
/* The HSM's log, backup and restore. */
#include "qelvo/logs.h"
/* SPB identifiers, message protection, keys and certificates. */
#include "qelvo/spb.h"
/* OATH one-time passwords: token blobs, user tokens, PSKC and offline HOTP. */
#include "qelvo/oath.h"
/* Payment cards: PINs, card values, EMV, payment keys and the ISO 9797-1 MAC. */
#include "qelvo/payments.h"
/* @@FAMILY-HEADERS-END@@ */

#endif /* QELVOLIB_H */
