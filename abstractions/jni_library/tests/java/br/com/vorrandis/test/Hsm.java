package br.com.vorrandis.test;

import static org.junit.jupiter.api.Assertions.assertEquals;

import br.com.vorrandis.QelvoJavaLib;

/** Values of the client library that the tests use, and small helpers around the bridge. */
final class Hsm {
    private Hsm() {}

    // Codes.
    static final int OK = 0;
    static final int ARGUMENT_FAILURE = 2002;
    static final int MORE_DATA = 1005;
    static final int INVALID_RESPONSE = 1006;
    static final int INVALID_CONTEXT = 1007;
    static final int NOT_IMPLEMENTED = 1029;
    static final int PASSWORD_EXPIRED = 5178;
    /** What an untouched result holder holds. */
    static final int UNTOUCHED = -424242;

    // Key algorithms.
    static final int DES3_168 = 3;
    static final int RSA_2048 = 6;
    static final int AES_128 = 7;
    static final int AES_256 = 9;
    static final int P256 = 30;
    static final int HMAC_SHA256 = 94;
    // Hash algorithms.
    static final int SHA1 = 2;
    static final int SHA256 = 4;
    // Key attributes and blob types.
    static final int EXPORTABLE = 1;
    static final int PRIVATEKEY_BLOB = 1;
    static final int PLAINTEXTKEY_BLOB = 4;
    static final int PUBLICKEY_BLOB_X509 = 8;
    // Key parameters.
    static final int DKP_ALGID = 1;
    static final int DKP_IV = 2;
    static final int DKP_PADDING = 3;
    static final int DKP_MODE = 4;
    static final int DKP_KEYLEN = 9;
    static final int DKP_TEMPORARY_KEY = 10;
    static final int MODE_CBC = 2;
    static final int PKCS5_PADDING = 1;
    // Hash parameters.
    static final int DHP_HASH_VALUE = 2;
    // Information blocks.
    static final int HI_HSM_INFO = 8;
    static final int HI_DISK_INFO = 128;
    static final int HI_STATS_INFO = 4096;
    static final int HI_COUNTER_INFO = 8192;
    // Session closing.
    static final int CLOSE_PHYSICALLY = 8;

    static int[] rc() {
        return new int[] {UNTOUCHED};
    }

    static byte[] handle() {
        return new byte[8];
    }

    static boolean isZero(byte[] carrier) {
        for (byte b : carrier) if (b != 0) return false;
        return true;
    }

    /** A session of the user on the emulator, over TLS. */
    static byte[] open(Emulator emu, String user, String password) {
        byte[] session = handle();
        assertEquals(OK, QelvoJavaLib.J_DOpenSession(session, emu.port(), user, password, Emulator.HOST, 0),
                "login of " + user);
        return session;
    }

    static void close(byte[] session) {
        assertEquals(OK, QelvoJavaLib.J_DCloseSession(session, CLOSE_PHYSICALLY));
    }

    /** A handle of a key generated in the HSM. */
    static byte[] generate(byte[] session, String name, int alg, int flags) {
        byte[] key = handle();
        assertEquals(OK, QelvoJavaLib.J_DGenerateKey(session, name, alg, flags, key), "generate " + name);
        return key;
    }
}
