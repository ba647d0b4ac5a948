package br.com.vorrandis.test;

import static br.com.vorrandis.test.Hsm.*;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import br.com.vorrandis.QelvoJavaLib;
import java.io.ByteArrayOutputStream;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.List;
import java.util.function.IntSupplier;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestInstance;

/** OATH tokens of users and blobs, checked against oathtool, and access tokens. */
@TestInstance(TestInstance.Lifecycle.PER_CLASS)
class TokensOathTest {
    /** The seed of the RFC 4226 and RFC 6238 (SHA-1) test vectors. */
    private static final byte[] SEED = "12345678901234567890".getBytes(StandardCharsets.US_ASCII);
    private static final int AT_OATH_TOKEN = 2;
    private static final int AT_OATH_TOKEN_TOTP = 3;
    private static final int ISSUE_OATH_GENERATE_HOTP = 1;
    private static final int ISSUE_OATH_IMPORT_HOTP = 3;

    private Emulator emu;
    private byte[] admin;

    @BeforeAll
    void start() throws Exception {
        emu = Emulator.start("--user", "admin:adminpw", "--user", "hot:hotpw", "--user", "tim:timpw", "--user",
                "tok:tokpw");
        assertEquals(OK, QelvoJavaLib.J_DInitialize(0));
        admin = open(emu, "admin", "adminpw");
        generate(admin, "oathmk", AES_256, 0);
    }

    @AfterAll
    void stop() throws Exception {
        close(admin);
        QelvoJavaLib.J_DFinalize();
        emu.close();
    }

    /** A one-time password of oathtool for the seed. */
    private static String oathtool(String... args) throws Exception {
        List<String> command = new java.util.ArrayList<>(List.of("oathtool"));
        command.addAll(List.of(args));
        command.add(Emulator.hex(SEED));
        Process p = Emulator.childProcess(command).redirectErrorStream(true).start();
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.US_ASCII).trim();
        assertEquals(0, p.waitFor(), out);
        return out;
    }

    private int loginWithOtp(String user, String password, String otp) {
        byte[] session = handle();
        int rv = QelvoJavaLib.J_DOpenSessionOtp(session, emu.port(), user, password, otp, Emulator.HOST, 0);
        if (rv == OK) close(session);
        return rv;
    }

    @Test
    void tokensAssignedFromTheRfcSeedsLogInWithOathtoolsPasswords() throws Exception {
        assertEquals(OK, QelvoJavaLib.J_DAssignToken(admin, "hot", AT_OATH_TOKEN, 1, SEED.length, SEED, 16, 0, 0));
        assertTrue(emu.command("user-get hot").contains("oath=1"));
        String first = oathtool("--hotp", "-c", "0");
        assertEquals("755224", first, "RFC 4226, count 0");
        assertEquals(OK, loginWithOtp("hot", "hotpw", first));
        assertEquals(5122, loginWithOtp("hot", "hotpw", first), "a used value is a replay");
        assertEquals(OK, loginWithOtp("hot", "hotpw", oathtool("--hotp", "-c", "1")));

        // A time token on the RFC 6238 vector's moment.
        long at = 1111111109L;
        emu.command("clock set=" + at);
        assertEquals(OK, QelvoJavaLib.J_DAssignToken(admin, "tim", AT_OATH_TOKEN_TOTP, 1, SEED.length, SEED, 16, 30,
                0L));
        String totp = oathtool("--totp", "-d", "8", "-N", "@" + at);
        assertEquals("07081804", totp);
        assertEquals(OK, loginWithOtp("tim", "timpw", totp));
        assertEquals(OK, QelvoJavaLib.J_DUnassignToken(admin, AT_OATH_TOKEN, "tim"));
        // Type 1 carries no record; the library has withdrawn it.
        assertEquals(1056, QelvoJavaLib.J_DAssignToken(admin, "tim", 1, 1, SEED.length, SEED, 16, 0, 0));
        assertTrue(emu.command("user-get tim").contains("oath=0"));
    }

    @Test
    void blobPasswordsEqualOathtoolsAndOathtoolsPassTheCheck() throws Exception {
        int[] rc = rc();
        byte[] blob = QelvoJavaLib.J_DOATHIssueBlob(admin, "oathmk", ISSUE_OATH_IMPORT_HOTP, SEED.length, SEED, 6, 0,
                0L, 0, 0L, 0, rc);
        assertEquals(OK, rc[0]);
        assertEquals(160, blob.length);

        // An imported event blob starts at counter 1.
        String next = QelvoJavaLib.J_DOATHGetNextOTP(admin, "oathmk", 6, blob, blob.length, 0, rc);
        assertEquals(OK, rc[0]);
        assertEquals(oathtool("--hotp", "-c", "1"), next);
        byte[] updated = QelvoJavaLib.J_DOATHCheckOTP(admin, "oathmk", oathtool("--hotp", "-c", "1"), blob,
                blob.length, 0, rc);
        assertEquals(OK, rc[0]);
        assertTrue(updated == blob, "the same array comes back, updated");
        assertEquals(oathtool("--hotp", "-c", "2"),
                QelvoJavaLib.J_DOATHGetNextOTP(admin, "oathmk", 6, blob, blob.length, 0, rc));

        byte[] stale = blob.clone();
        assertNull(QelvoJavaLib.J_DOATHCheckOTP(admin, "oathmk", oathtool("--hotp", "-c", "1"), stale, stale.length,
                0, rc));
        assertEquals(5122, rc[0], "a value behind the blob's counter is a replay");
        assertArrayEquals(blob, stale, "a refused check leaves the blob as it was");

        // Two consecutive values further on bring the blob forward.
        byte[] synced = QelvoJavaLib.J_DOATHBlobResync(admin, "oathmk", oathtool("--hotp", "-c", "40"),
                oathtool("--hotp", "-c", "41"), blob, blob.length, 0, rc);
        assertEquals(OK, rc[0]);
        assertNotNull(synced);
        assertEquals(oathtool("--hotp", "-c", "42"),
                QelvoJavaLib.J_DOATHGetNextOTP(admin, "oathmk", 6, blob, blob.length, 0, rc));

        byte[] clear = QelvoJavaLib.J_DOATHGetBlobSeed(admin, "oathmk", blob, blob.length, rc);
        assertEquals(OK, rc[0]);
        assertEquals(SEED.length, clear[0]);
        assertArrayEquals(SEED, Arrays.copyOfRange(clear, 1, 1 + SEED.length));
        assertEquals(42, clear[129], "moving factor");
    }

    @Test
    void arraysAndLengthsTheOathNativesCannotUseSendNothing() throws Exception {
        byte[] blob = new byte[160];
        long requests = emu.counter("requests");
        Object[][] cases = {
            {"one-time password of 17 digits", (IntSupplier) () -> refusedCode(rc ->
                QelvoJavaLib.J_DOATHGetNextOTP(admin, "oathmk", 17, blob, blob.length, 0, rc))},
            {"next value without blob", (IntSupplier) () -> refusedCode(rc ->
                QelvoJavaLib.J_DOATHGetNextOTP(admin, "oathmk", 6, null, 160, 0, rc))},
            {"next value past the blob", (IntSupplier) () -> refusedCode(rc ->
                QelvoJavaLib.J_DOATHGetNextOTP(admin, "oathmk", 6, new byte[159], 160, 0, rc))},
            {"check without blob", (IntSupplier) () -> refusedCode(rc ->
                QelvoJavaLib.J_DOATHCheckOTP(admin, "oathmk", "123456", null, 160, 0, rc))},
            {"check past the blob", (IntSupplier) () -> refusedCode(rc ->
                QelvoJavaLib.J_DOATHCheckOTP(admin, "oathmk", "123456", new byte[159], 160, 0, rc))},
            {"resync without blob", (IntSupplier) () -> refusedCode(rc ->
                QelvoJavaLib.J_DOATHBlobResync(admin, "oathmk", "1", "2", null, 160, 0, rc))},
            {"seed of a blob past its array", (IntSupplier) () -> refusedCode(rc ->
                QelvoJavaLib.J_DOATHGetBlobSeed(admin, "oathmk", new byte[159], 160, rc))},
            {"access token one byte short", (IntSupplier) () -> refusedCode(rc ->
                QelvoJavaLib.J_DManageAToken(admin, 1, new byte[39], 0, rc))},
        };
        for (Object[] c : cases) assertEquals(ARGUMENT_FAILURE, ((IntSupplier) c[1]).getAsInt(), (String) c[0]);
        assertEquals(requests, emu.counter("requests"), "nothing reached the HSM");
    }

    private static int refusedCode(java.util.function.Function<int[], Object> call) {
        int[] rc = rc();
        assertNull(call.apply(rc));
        return rc[0];
    }

    @Test
    void aSeedLengthAbove128TravelsWithAnEmptySeed() throws Exception {
        emu.command("request-log on");
        try {
            int[] rc = rc();
            assertNull(QelvoJavaLib.J_DOATHIssueBlob(admin, "oathmk", ISSUE_OATH_GENERATE_HOTP, 200, SEED, 6, 0, 0L, 0,
                    0L, 0, rc));
            assertEquals(5021, rc[0], "the HSM refuses the length");
            // The key name field (33 bytes), then the length byte 200 and the digits.
            ByteArrayOutputStream head = new ByteArrayOutputStream();
            head.writeBytes(Arrays.copyOf("oathmk".getBytes(StandardCharsets.US_ASCII), 33));
            head.write(200);
            head.write(6);
            assertEquals("1", emu.command("request-log-find " + Emulator.encode(head.toByteArray())).trim());
            assertEquals("0", emu.command("request-log-find " + Emulator.encode(SEED)).trim(), "no seed travels");
        } finally {
            emu.command("request-log off");
        }
    }

    @Test
    void accessTokensKeepTheCallersByteOrder() throws Exception {
        byte[] tok = open(emu, "tok", "tokpw");
        byte[] first = new byte[40];
        byte[] second = new byte[40];
        for (int i = 0; i < 8; i++) {
            first[32 + i] = (byte) (i + 1);
            second[32 + i] = (byte) (0x11 + i);
        }
        int[] rc = rc();
        assertNull(QelvoJavaLib.J_DManageAToken(tok, 1, first, 0, rc));
        assertEquals(OK, rc[0]);
        assertArrayEquals(new byte[] {1, 2, 3, 4, 5, 6, 7, 8}, Arrays.copyOfRange(first, 32, 40));
        assertArrayEquals(Arrays.copyOf("tok".getBytes(StandardCharsets.US_ASCII), 16), Arrays.copyOf(first, 16));
        assertFalse(isZero(Arrays.copyOfRange(first, 16, 32)), "the token's key");
        QelvoJavaLib.J_DManageAToken(tok, 1, second, 0, rc);
        assertEquals(OK, rc[0]);

        byte[] session = handle();
        assertEquals(OK, QelvoJavaLib.J_DOpenSessionAtoken(session, emu.port(), first, Emulator.HOST, 0));
        // A token's session may not issue tokens: the refused call leaves the caller's record as it was.
        byte[] refused = first.clone();
        assertNull(QelvoJavaLib.J_DManageAToken(session, 1, refused, 0, rc));
        assertEquals(5002, rc[0]);
        assertArrayEquals(first, refused);
        close(session);

        byte[][] listed = QelvoJavaLib.J_DManageAToken(tok, 3, null, 0, rc);
        assertEquals(OK, rc[0]);
        assertEquals(2, listed.length);
        for (byte[] token : listed) assertEquals(40, token.length);
        assertTrue(Arrays.asList(listed).stream().anyMatch(t -> Arrays.equals(t, first)));
        assertTrue(Arrays.asList(listed).stream().anyMatch(t -> Arrays.equals(t, second)));
        assertEquals(2, QelvoJavaLib.J_DManageATokenCache(tok, 0, 0, rc));
        assertEquals(OK, rc[0]);

        // Revoking leaves the HSM's answer, big-endian, in the array.
        assertNull(QelvoJavaLib.J_DManageAToken(tok, 2, first, 0, rc));
        assertEquals(OK, rc[0]);
        assertArrayEquals(new byte[] {8, 7, 6, 5, 4, 3, 2, 1}, Arrays.copyOfRange(first, 32, 40));
        assertEquals(1, QelvoJavaLib.J_DManageAToken(tok, 3, null, 0, rc).length);
        close(tok);
    }
}
