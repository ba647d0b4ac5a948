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
