package br.com.vorrandis;

import com.zuberanetworks.HSMAllInfo;

/**
 * The HSM client library for Java: one static native method per library function, implemented by
 * {@code libqelvojavalib.so} (found on {@code java.library.path}), which calls {@code libqelvolib.so}.
 *
 * <p>Conventions, the same for every method:
 * <ul>
 * <li>Handles (sessions, keys, hashes, SPB contexts) travel in the first 8 bytes of a {@code byte[]} of at least 8
 * bytes. The bytes are the library's pointer: a forged or stale handle crashes the Java runtime. A method that makes
 * a handle writes it only on success; closing and destroying methods zero the array on success.
 * <li>Methods that return {@code int} return the library's code: 0 on success. The bridge answers 2002 itself, without
 * calling the library, when a required argument is null or cannot be converted, or when a length or offset does not
 * fit the array it describes; and 1 when a parameter-setting method is given a parameter it does not handle.
 * <li>Methods that return an object take an {@code int[] rc} (usually last): {@code rc[0]} receives the code, and
 * the object is returned only when it is 0. A null (or empty) {@code rc} returns null at once, calling nothing.
 * <li>No method throws an exception of its own. Texts that the HSM or the library give in a form that is not
 * UTF-8 are read as Latin-1.
 * </ul>
 * Call {@link #J_DInitialize} once before using the library and {@link #J_DFinalize} once after; close every session
 * and destroy every key and hash handle. A session and the handles made on it are used by one thread at a time.
 */
public class QelvoJavaLib {
    static {
        System.loadLibrary("qelvojavalib");
    }

    // ---- Library, sessions and texts ------------------------------------------------------------------------

    public static native int J_DInitialize(int flags);

    public static native int J_DFinalize();

    /** Password login; {@code host} at most 127 bytes; {@code session} receives the handle. */
    public static native int J_DOpenSession(byte[] session, int port, String user, String password, String host,
            int flags);

    /** Password and one-time password login; a null {@code host} leaves the choice to the load-balance lists. */
    public static native int J_DOpenSessionOtp(byte[] session, int port, String user, String password, String otp,
            String host, int flags);

    /** Access-token login with the first 32 bytes of {@code atoken}. */
    public static native int J_DOpenSessionAtoken(byte[] session, int port, byte[] atoken, String host, int flags);

    public static native int J_DCloseSession(byte[] session, int flags);

    public static native String J_DGetLibVersion(int flags);

    /** The bridge's own version; calls nothing. */
    public static native String J_DGetJNIVersion();

    /** The message text of a library code. */
    public static native String J_DGetErrorString(int code);

    public static native String J_DGetErrorString_Static(int code);

    /** A line of the HSM's log in display form. */
    public static native String J_DLogLineFormat(String line, int[] rc);

    // ---- Keys and objects -------------------------------------------------------------------------------------

    /** A null {@code key_id} makes a temporary key. */
    public static native int J_DGenerateKey(byte[] session, String key_id, int alg_id, int flags, byte[] key);

    /** A handle of the HSM object {@code key_id}. Flags with the offline bit (1) answer 2002: that form is
     * {@link #J_DGetUserKeyOffline}. */
    public static native int J_DGetUserKey(byte[] session, String key_id, int flags, byte[] key);

    /**
     * A handle for key bytes held by the caller (nothing is sent). {@code reserved} becomes the handle's temporary
     * flag: a non-zero value makes {@link #J_DDestroyKey} remove an HSM object of that name.
     */
    public static native int J_DGetUserKeyOffline(byte[] session, String key_id, int alg_id, int reserved,
            byte[] key_data, int key_data_len, int flags, byte[] key);

    public static native int J_DDestroyKey(byte[] key, int flags);

    public static native int J_DImportKey(byte[] session, String key_id, byte[] kek, int blob_type, int alg_id,
            int flags, byte[] data, int data_len, byte[] key);

    public static native byte[] J_DExportKey(byte[] key, byte[] kek, int blob_type, int flags, int[] rc);

    /**
     * By {@code param}: algorithm, padding, mode and key length take {@code value}; IV and session take
     * {@code data_len} bytes of {@code data}; read lock and blocked take the low 8 bits of {@code flag}; any other
     * parameter answers 1.
     */
    public static native int J_DSetKeyParam(byte[] key, int param, byte[] data, int data_len, int value, int flag,
            int unused, int flags);

    /**
     * By {@code param}: algorithm, padding, mode and key length into {@code value[0]}; IV, map value, certificate
     * information, session, key name and public exponent into {@code data} ({@code data_len[0]} in and out); read
     * lock, encrypted, temporary and blocked into {@code flag[0]}. Returns 0; the code goes into {@code rc[0]}, which
     * is left alone for a parameter not handled.
     */
    public static native int J_DGetKeyParam(byte[] key, int param, byte[] data, int[] data_len, int[] value,
            boolean[] flag, int flags, int[] rc);

    public static native int J_DRemoveObj(byte[] session, String object_id);

    public static native byte[] J_DGenerateKeyMaterial(byte[] session, int alg_id, int flags, int[] rc);

    public static native int J_DGenerateMapObj(byte[] session, String map_id, String object_1_id,
            int object_1_alg_id, String object_2_id, int object_2_alg_id);

    public static native int J_DRemoveMapObj(byte[] session, String map_object_id);

    public static native int J_DPKCS8ImportKey(byte[] session, String key_id, String secret, int key_type,
            int attributes, byte[] key_envelope, int envelope_len);

    public static native byte[] J_DPKCS8ExportKey(byte[] session, String key_id, String secret, int[] rc);

    public static native int J_DImportPKCS12(byte[] session, String pkcs12_file_path, String password, String key_id,
            int key_attributes, String cert_id);

    /** The PKCS #12 file of a key and its certificate, protected by {@code pwd}; the reserved values are not read. */
    public static native byte[] J_DExportPKCS12(byte[] session, String pwd, String key_id, String cert_id,
            String reserved_text, int reserved, int[] rc);

    public static native byte[] J_DGeneratePKCS10CSR(byte[] session, String key_id, int version,
            String distinguished_name, int out_type, int param, int[] rc);

    /** ECDH with the raw shared secret; the X9.63 operation (2) answers 2002: that form is
     * {@link #J_DGenEcdhKeyX963}. */
    public static native int J_DGenEcdhKey(byte[] session, int op, String pri_key_id, byte[] in_data,
            int in_data_len, byte[] out_data, int[] out_data_len, int flags);

    /**
     * ANSI X9.63 derivation: returns the derived bytes, or, with a {@code target_key_id}, stores them in the HSM as
     * that key of algorithm {@code value_1} and attributes {@code value_2} and returns null (code 0 in {@code rc}).
     */
    public static native byte[] J_DGenEcdhKeyX963(byte[] session, int op, String pri_key_id, String target_key_id,
            int value_1, int value_2, byte[] data_1, byte[] data_2, int flags, int[] rc);

    public static native int J_DECParam2AlgId(byte[] ec_param, int ec_param_len, int[] alg_id, int flags);

    public static native int J_DECPubKeyDER2AlgId(byte[] ec_pub_key_der, int ec_pub_key_der_len, int[] alg_id,
            int flags);

    /** a, b, cofactor, order, p, gx, gy and the private value; {@code alg_id[0]} receives the field type. */
    public static native String[] J_DECPrivateKey2Info(byte[] ec, int ec_len, int in_form, int[] alg_id,
            int out_form, int reserved, int[] rc);

    /** a, b, cofactor, order, p, gx, gy and the public x and y; {@code alg_id[0]} receives the field type. */
    public static native String[] J_DECPublicKey2Info(byte[] ec, int ec_len, int in_form, int[] alg_id,
            int out_form, int reserved, int[] rc);

    /** The names of the objects the user may use; null with 0 in {@code rc} when there is none. */
    public static native String[] J_DListObjs(byte[] session, int[] rc);

    public static native byte[] J_DReadFile(byte[] session, String file_path, int[] rc);

    /** Stores the first {@code file_len} bytes of {@code data} as a new object. */
    public static native int J_DWriteFile(byte[] session, String file_path, int file_len, byte[] data);

    // ---- Hashes, signatures, encryption and random data -------------------------------------------------------

    public static native int J_DCreateHash(byte[] session, int alg_id, byte[] key, int flags, byte[] hash);

    public static native int J_DDestroyHash(byte[] hash);

    public static native int J_DuplicateHash(byte[] hash, int flags, byte[] new_hash);

    public static native int J_DHashData(byte[] hash, byte[] data, int data_len, int flags);

    public static native int J_DHashData(byte[] hash, byte[] data, int offset, int data_len, int flags);

    public static native int J_DSetHashParam(byte[] hash, int param, byte[] data, int data_len, int flags);

    public static native byte[] J_DGetHashParam(byte[] hash, int param, int unused, int[] rc);

    public static native byte[] J_DSignHash(byte[] hash, byte[] key, int flags, int[] rc);

    public static native int J_DVerifySignature(byte[] hash, byte[] signature, int signature_len, byte[] key,
            int flags);

    /**
     * Encrypts {@code data_len[0]} bytes of {@code data} in place; {@code buffer_len} is the room in {@code data}
     * (padding may need one more block). On success {@code data_len[0]} is the output length.
     */
    public static native int J_DEncrypt(byte[] key, byte[] hash, int final_, int flags, byte[] data, int buffer_len,
            int[] data_len);

    /** Encrypts {@code length} bytes of {@code data} from {@code offset} into a new array. */
    public static native byte[] J_DEncrypt(byte[] key, byte[] hash, int final_, int flags, byte[] data, int offset,
            int length, int[] rc);

    public static native int J_DDecrypt(byte[] key, byte[] hash, int final_, int flags, byte[] data, int[] data_len);

    public static native int J_GetRandom(byte[] session, byte[] data, int data_len);

    /**
     * The HSM signs {@code doc_len} bytes of {@code doc} with {@code key} and the digest of {@code hash}'s algorithm,
     * carrying the certificate object {@code cert_id}; {@code filter_len} bytes of {@code filter} name the element
     * signed (none: the whole document). {@code signed_xml_len[0]} receives the signed document's length.
     */
    public static native byte[] J_DSignXml(byte[] key, byte[] hash, String cert_id, int doc_len, byte[] doc,
            int[] signed_xml_len, int filter_len, byte[] filter, int[] rc);

    public static native int J_DVerifySignedXml(byte[] session, String certs_id, int signed_xml_len,
            byte[] signed_xml, int filter_len, byte[] filter);

    public static native int J_DVerifySignedXmlEx(byte[] session, String certs_id, int signed_xml_len,
            byte[] signed_xml, int filter_len, byte[] filter, String crl);

    public static native byte[] J_DPKCS7Sign(byte[] session, String key_id, String key_cert, String certs, int mode,
            byte[] content, int content_len, int param, int[] rc);

    public static native int J_DCRLCertCheck(byte[] session, String crl, String cert_id, String verify_info);

    // ---- Users and administration -----------------------------------------------------------------------------

    /** A user of at most 16 characters with a password of at most 16 characters (TLS sessions only). */
    public static native int J_DCreateUser(byte[] session, String user_id, String password, int auth_mask);

    public static native int J_DRemoveUser(byte[] session, String user_id);

    /** The HSM's user names; null with 0 in {@code rc} when there is none. */
    public static native String[] J_DListUsers(byte[] session, int[] rc);

    /** The named user's permission mask with the trust bits the user holds on the caller's objects (0 on failure). */
    public static native int J_DGetUserAcl(byte[] session, String user_id, int[] rc);

    /**
     * By {@code param}: 2 sets the mask of the user named by {@code text} to {@code auth_mask} (the low four bits
     * are the caller's trust in that user); 16 sets the caller's {@code password}; 64 blocks and 128 unblocks the
     * user named by {@code text}; any other parameter answers 1.
     */
    public static native int J_DSetUserParameter(byte[] session, int param, int auth_mask, int unused_1,
            String password, int unused_2, String text, int flags);

    /**
     * By {@code param}: 32 returns the user's count of failed logins, 64 whether that count has reached the
     * password policy's limit (1) or not (0); any other parameter returns 0, calls nothing and leaves {@code rc}
     * alone.
     */
    public static native int J_DGetUserParameter(byte[] session, int param, String user_id, int flags, int[] rc);

    public static native int J_DBackupData(byte[] session, String file_path, String pin, int direction);

    public static native int J_DAdmOperation(byte[] session, int param, int flags);

    public static native int J_DGetStatInfo(byte[] session, int[] session_count, int[] cpu, int[] unit,
            int[] memory_total, int[] memory_used, int[] swap_total, int[] swap_used);

    /** The size of the HSM's log in bytes. */
    public static native int J_DGetStatLogSize(byte[] session, int[] rc);

    /** {@code count} bytes of the HSM's log from byte {@code start}. */
    public static native byte[] J_DGetStatLog(byte[] session, int start, int count, int[] rc);

    public static native int J_DTruncateLog(byte[] session);

    // ---- Tokens, one-time passwords and access tokens --------------------------------------------------------

    /**
     * Assigns a token of {@code type} to a user. Types 2 (event) and 3 (time) take the token record from the
     * arguments: {@code first} and {@code second} are its first and last byte, {@code seed_len} bytes of
     * {@code seed} its seed (1 to 128), and for type 3 {@code value_16} the time step and {@code value_64} T0.
     */
    public static native int J_DAssignToken(byte[] session, String user_id, int type, int first, int seed_len,
            byte[] seed, int second, int value_16, long value_64);

    public static native int J_DUnassignToken(byte[] session, int param, String user_id);

    public static native int J_DOATHResync(byte[] session, String user_id, String otp_1, String otp_2, int param);

    /** A sealed token blob (160 bytes) under the AES key {@code master_key_id}. */
    public static native byte[] J_DOATHIssueBlob(byte[] session, String master_key_id, int param_blob_type,
            int seed_len, byte[] seed, int digits, int time_step, long t0, int use_current_time, long moving_factor,
            int flags, int[] rc);

    /** The blob's next one-time password, of at most {@code otp_len} (up to 16) digits. */
    public static native String J_DOATHGetNextOTP(byte[] session, String master_key_id, int otp_len, byte[] blob,
            int blob_len, int flags, int[] rc);

    /** Checks a one-time password; on success returns {@code blob}, updated: store it in place of the old one. */
    public static native byte[] J_DOATHCheckOTP(byte[] session, String master_key_id, String otp, byte[] blob,
            int blob_len, int flags, int[] rc);

    /** Resynchronises the blob with two consecutive one-time passwords; returns {@code blob}, updated. */
    public static native byte[] J_DOATHBlobResync(byte[] session, String master_key_id, String otp_1, String otp_2,
            byte[] blob, int blob_len, int flags, int[] rc);

    /** The blob opened with the master key (seed length, seed, moving factor, digits, time step, T0). */
    public static native byte[] J_DOATHGetBlobSeed(byte[] session, String master_key, byte[] in_blob,
            int in_blob_len, int[] rc);

    /**
     * Access tokens of the session's user: op 1 issues (the 40-byte {@code atoken_full} receives the token; its
     * expiration at offset 32 is in the caller's byte order, as given), 2 revokes, 3 returns every token.
     */
    public static native byte[][] J_DManageAToken(byte[] session, int op, byte[] atoken_full, int param, int[] rc);

    public static native int J_DManageATokenCache(byte[] session, int op, int param, int[] rc);

    // ---- SPB messages and certificates -------------------------------------------------------------------------

    public static native String J_DSPBCalculateObjectId(String ispb, String domain, int key_type, int param,
            int[] rc);

    public static native byte[] J_DSPBGetCertificate(byte[] session, String cert_id, int param, int[] rc);

    /** A participant's key; returns its name. */
    public static native String J_DSPBGenerateKey(byte[] session, String id, int key_param, int param, int[] rc);

    public static native byte[] J_DSPBGenerateCSR(byte[] session, String key_id, int version,
            String distinguished_name, int out_type, int param, int[] rc);

    public static native int J_DSPBImportPKCS12(byte[] session, int activate, String user_id, String pkcs12_file_path,
            String pkcs12_password, String domain, int key_attributes);

    public static native int J_DSPBImportCertificate(byte[] session, int activate, String user_id,
            byte[] certificate, int certificate_len, String domain, int param);

    public static native int J_DSPBActivateCertificate(byte[] session, String cert_id, String domain, int param);

    public static native int J_DSPBSetISPBMap(byte[] session, String ispb, String key_id, String cert_id, int param);

    /** Starts a streamed encode; {@code ctx} receives its handle. */
    public static native int J_DSPBEncodeInit(byte[] session, String source_ispb, String dest_ispb,
            int total_data_len, int error_code_c3, int special_treatment_c4, byte[] ctx, int flags);

    public static native int J_DSPBEncodeCont(byte[] ctx, byte[] data_in, int data_in_len, byte[] data_out,
            int[] data_out_len);

    /** Ends a streamed encode with its security header; the context is released and {@code ctx} zeroed. */
    public static native int J_DSPBEncodeEnd(byte[] ctx, byte[] spb_header, int[] spb_header_len);

    /** Starts a streamed decode; {@code ctx} receives its handle. */
    public static native int J_DSPBDecodeInit(byte[] session, String source_ispb, String dest_ispb, byte[] header,
            int header_len, int accept_expired_cert, int auto_update_cert, int message_data_len, byte[] ctx,
            int flags);

    public static native byte[] J_DSPBDecodeCont(byte[] ctx, byte[] data_in, int data_in_len, int[] rc);

    /** The HSM's verdict on the decoded message; the context is released and {@code ctx} zeroed. */
    public static native int J_DSPBDecodeEnd(byte[] ctx);

    // ---- Payment (EFT and EMV) ---------------------------------------------------------------------------------

    public static native String J_DGenerateCVV(byte[] session, String key_id, String pan, String expiration_date,
            String svc, int param, int[] rc);

    public static native int J_DVerifyCVV(byte[] session, String key_id, String pan, String expiration_date,
            String svc, String cvv, int param);

    /** The library's two output texts, in order. */
    public static native String[] J_DGeneratePIN(byte[] session, String pgk, String pan, int operation, int pin_len,
            String pin, int param, int[] rc);

    /** The 8-byte PIN block {@code in_block} under the destination key. */
    public static native byte[] J_DPINBlockTranslate(byte[] session, String source_pek, String destination_pek,
            int block_type, String pan, byte[] in_block, int param, int[] rc);

    public static native int J_DVerifyPINBlock(byte[] session, String ptk, String pgk, String pan, String offset,
            byte[] in_block, int param);

    public static native byte[] J_DGenerateDAC(byte[] session, String imkdac, String pan, byte[] seq, int param,
            int[] rc);

    public static native int J_DVerifyDAC(byte[] session, String imkdac, String pan, byte[] seq, byte[] dac,
            int param);

    public static native byte[] J_DSignSDA(byte[] session, String ik, byte[] dac, int sda_data_len, byte[] sda_data,
            int param, int[] rc);

    public static native byte[] J_DGenerateDDA_ICCCert(byte[] session, int op, String ik, String pan,
            int dda_data_len, byte[] dda_data, int param, int[] rc);

    public static native byte[] J_DGenerateICCMK(byte[] session, int op, String ik, String kek_id, String pan,
            byte[] seq, int param, int[] rc);

    public static native byte[] J_DGenerateEMV_HMAC(byte[] session, int op, String ik, String pan, byte[] sep,
            byte[] nonce, int data_len, byte[] data, int param, int[] rc);

    public static native int J_DCheckIDN(byte[] session, String ik, String pan, byte[] sep, byte[] atc, byte[] un,
            byte[] idn, int param);

    /** The ISO/IEC 9797-1 MAC (padding method 2) under a 16-byte key, computed locally. */
    public static native byte[] J_DMAC_ISO9797_1_Met2(int type, byte[] key, int alg_id, byte[] msg, int msg_len,
            int[] rc);

    /**
     * The HSM's EMV encryption of {@code data_len} bytes of {@code data_in} under {@code ik} and {@code nonce}; with
     * a MAC key name {@code mac_ik} and its 8-byte nonce {@code mac_nonce}, the MAC goes into {@code mac}.
     */
    public static native byte[] J_DEncryptEMV(byte[] session, int op, String ik, byte[] nonce, int mac_op,
            String mac_ik, byte[] mac_nonce, String pan, byte[] sep, int data_len, byte[] data_in, byte[] mac,
            int param, int[] rc);

    public static native byte[] J_DGenerateEMV_CSR(byte[] session, int op, String ik, byte[] track_num,
            byte[] service_id, byte[] issuer_id, byte[] exp_date, int param, int[] rc);

    /** As {@link #J_DGenerateEMV_CSR}; the scheme's hash (20 bytes for op 1, 28 for op 2) goes into {@code hash}. */
    public static native byte[] J_DGenerateEMV_CSREx(byte[] session, int op, String ik, byte[] track_num,
            byte[] service_id, byte[] issuer_id, byte[] exp_date, byte[] hash, int param, int[] rc);

    public static native int J_DEFTCheckKeyParts(int key_type, byte[] part_1, byte[] kcv_1, byte[] part_2,
            byte[] kcv_2, byte[] part_3, byte[] kcv_3, byte[] kcv, int param);

    public static native int J_DEFTImportKey(byte[] session, String key_id, int key_type, byte[] part_1,
            byte[] kcv_1, byte[] part_2, byte[] kcv_2, byte[] part_3, byte[] kcv_3, byte[] kcv, int param);

    /**
     * The key in three parts: {@code key_alg[0]} and {@code key_len[0]} receive its type and length; returns the
     * key-parts record (84 bytes, or 104 with full 8-byte check values when {@code param} is not 0).
     */
    public static native byte[] J_DEFTExportZPK(byte[] session, String key_id, int[] key_alg, int[] key_len,
            int param, int[] rc);

    public static native int J_DEFTExportKey(byte[] session, int export_mode, String kek_id, String key_id,
            byte[] encrypted_block, int[] encrypted_block_len, byte[] key_check_value, int param);

    /** The DUKPT key of the key serial number {@code ksi} (5 bytes) and {@code did_ctr} (5 bytes); returns its name. */
    public static native String J_DGenerateDUKPT(byte[] session, byte[] ksi, byte[] did_ctr, int param, int[] rc);

    public static native String J_DGenerateBDKName(byte[] ksi, int param);

    public static native String J_DGenerateDUKPTName(byte[] ksi, byte[] did_ctr, int param);

    public static native String J_DGeneratePVV(byte[] session, String pgk, int pvki, String pan, String pin,
            int param, int[] rc);

    // ---- HSM information --------------------------------------------------------------------------------------

    /** Statistics, counters and disk words of the HSM's whole information block. */
    public static native HSMAllInfo J_DGetAllInfo(byte[] session, int[] rc);

    /** An information block as text (up to its first zero byte). */
    public static native String J_DGetHsmInfo(byte[] session, int param, int flags, int[] rc);

    /** An information block as bytes. */
    public static native byte[] J_DGetHsmInfoByte(byte[] session, int param, int flags, int[] rc);

    /** The five counters (only for {@code param} 8192). */
    public static native long[] J_DGetHsmInfoLong(byte[] session, int param, int flags, int[] rc);
}
