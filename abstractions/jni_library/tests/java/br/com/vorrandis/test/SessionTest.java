package br.com.vorrandis.test;

import static br.com.vorrandis.test.Hsm.*;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import br.com.vorrandis.QelvoJavaLib;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestInstance;

/** The three ways to open a session, the handle carriers and the texts of the library and the bridge. */
@TestInstance(TestInstance.Lifecycle.PER_CLASS)
class SessionTest {
    private static final String SIXTEEN = "operator16chars_";
    private static final byte[] TOKEN_KEY = "0123456789abcdef".getBytes(StandardCharsets.US_ASCII);

    private Emulator emu;

    @BeforeAll
    void start() throws Exception {
        emu = Emulator.start("--user", "alice:secret", "--user", "bob:bobpw", "--user", SIXTEEN + ":pw16",
                "--user", "carol:oldpw:0xFFFFFFFF:must-change");
        assertEquals(OK, QelvoJavaLib.J_DInitialize(0));
    }

    @AfterAll
    void stop() throws Exception {
        QelvoJavaLib.J_DFinalize();
        emu.close();
    }

    /** The access token of alice: her name padded to 16 bytes, then the token's key. */
    private static byte[] aliceToken(int length) {
        byte[] token = new byte[length];
        byte[] name = "alice".getBytes(StandardCharsets.US_ASCII);
        System.arraycopy(name, 0, token, 0, name.length);
        System.arraycopy(TOKEN_KEY, 0, token, 16, Math.min(16, Math.max(0, length - 16)));
        return token;
    }

    @Test
    void eachLoginKindOpensASessionThatCloses() throws Exception {
        emu.command("otp-add bob 731904");
        byte[] token = aliceToken(32);
        emu.command("token-add " + Emulator.hex(token) + " user=alice");

        String[] kinds = {"logins.password", "logins.otp", "logins.token"};
        long[] before = new long[kinds.length];
        for (int i = 0; i < kinds.length; i++) before[i] = emu.counter(kinds[i]);

        byte[] password = handle();
        assertEquals(OK, QelvoJavaLib.J_DOpenSession(password, emu.port(), SIXTEEN, "pw16", Emulator.HOST, 0));
        byte[] otp = handle();
        assertEquals(OK, QelvoJavaLib.J_DOpenSessionOtp(otp, emu.port(), "bob", "bobpw", "731904", Emulator.HOST, 0));
        // A 40-byte token (the full record) logs in with its first 32 bytes.
        byte[] atoken = handle();
        byte[] full = Arrays.copyOf(token, 40);
        Arrays.fill(full, 32, 40, (byte) 0x7F);
        assertEquals(OK, QelvoJavaLib.J_DOpenSessionAtoken(atoken, emu.port(), full, Emulator.HOST, 0));

        for (int i = 0; i < kinds.length; i++) assertEquals(before[i] + 1, emu.counter(kinds[i]), kinds[i]);
        for (byte[] session : new byte[][] {password, otp, atoken}) {
            assertFalse(isZero(session));
            assertEquals(OK, QelvoJavaLib.J_DCloseSession(session, CLOSE_PHYSICALLY));
            assertTrue(isZero(session), "a closed session's carrier is zeroed");
        }
        emu.waitCounter("sessions_open", 0);
    }

    @Test
    void refusedLoginsWriteNoHandleAndLeaveNoConnection() throws Exception {
        byte[] session = handle();
        assertNotEquals(OK, QelvoJavaLib.J_DOpenSession(session, emu.port(), "alice", "wrong", Emulator.HOST, 0));
        assertTrue(isZero(session));

        // A user whose password must change is logged in by the HSM: the bridge closes that session at once.
        long mustChange = emu.counter("logins.must_change");
        assertEquals(PASSWORD_EXPIRED,
                QelvoJavaLib.J_DOpenSession(session, emu.port(), "carol", "oldpw", Emulator.HOST, 0));
        assertTrue(isZero(session));
        assertEquals(mustChange + 1, emu.counter("logins.must_change"));
        emu.waitCounter("sessions_open", 0);

        // A token too short for the record logs in with empty user and password fields, which the HSM refuses.
        assertNotEquals(OK, QelvoJavaLib.J_DOpenSessionAtoken(session, emu.port(), aliceToken(20), Emulator.HOST, 0));
        assertTrue(isZero(session));
        emu.waitCounter("sessions_open", 0);
    }

    @Test
    void argumentsTheBridgeCannotUseOpenNothing() throws Exception {
        long connections = emu.counter("connections");
        String longHost = "h".repeat(128);
        Object[][] cases = {
            {"short carrier", QelvoJavaLib.J_DOpenSession(new byte[7], emu.port(), "alice", "secret", Emulator.HOST, 0)},
            {"null carrier", QelvoJavaLib.J_DOpenSession(null, emu.port(), "alice", "secret", Emulator.HOST, 0)},
            {"null password", QelvoJavaLib.J_DOpenSession(handle(), emu.port(), "alice", null, Emulator.HOST, 0)},
            {"null host", QelvoJavaLib.J_DOpenSession(handle(), emu.port(), "alice", "secret", null, 0)},
            {"host of 128 bytes", QelvoJavaLib.J_DOpenSession(handle(), emu.port(), "alice", "secret", longHost, 0)},
            {"null one-time password",
                QelvoJavaLib.J_DOpenSessionOtp(handle(), emu.port(), "bob", "bobpw", null, Emulator.HOST, 0)},
            {"short token carrier",
                QelvoJavaLib.J_DOpenSessionAtoken(new byte[4], emu.port(), aliceToken(32), Emulator.HOST, 0)},
        };
        for (Object[] c : cases) assertEquals(ARGUMENT_FAILURE, c[1], (String) c[0]);
        assertEquals(connections, emu.counter("connections"), "nothing was opened");
    }

    @Test
    void closingKeepsACarrierItCannotRead() {
        byte[] session = open(emu, "alice", "secret");
        byte[] shortCopy = Arrays.copyOf(session, 7);
        assertEquals(ARGUMENT_FAILURE, QelvoJavaLib.J_DCloseSession(shortCopy, CLOSE_PHYSICALLY));
        assertArrayEquals(Arrays.copyOf(session, 7), shortCopy, "a failed close leaves the carrier as it was");
        // A longer carrier: the handle is in its first 8 bytes, the rest is the caller's.
        byte[] longer = Arrays.copyOf(session, 12);
        Arrays.fill(longer, 8, 12, (byte) 0x55);
        assertEquals(OK, QelvoJavaLib.J_DCloseSession(longer, CLOSE_PHYSICALLY));
        assertArrayEquals(new byte[] {0, 0, 0, 0, 0, 0, 0, 0, 0x55, 0x55, 0x55, 0x55}, longer);
    }

    @Test
    void textsOfTheLibraryAndTheBridge() {
        assertEquals("4.0.6.0", QelvoJavaLib.J_DGetJNIVersion());
        assertEquals("4.0.6.0", QelvoJavaLib.J_DGetLibVersion(0));
        assertEquals("More data required.", QelvoJavaLib.J_DGetErrorString(1005));
        assertEquals(QelvoJavaLib.J_DGetErrorString(5178), QelvoJavaLib.J_DGetErrorString_Static(5178));

        // A log line in display form; one longer than the 2048 bytes of the usual buffer gets its room.
        String head = "1260102030405INFO    |00001001      21|";
        int[] rc = rc();
        String shown = QelvoJavaLib.J_DLogLineFormat(head + "user alice request 21 result 0", rc);
        assertEquals(OK, rc[0]);
        assertEquals("2026/01/02 03:04:05 INFO     00001001       21 user alice request 21 result 0", shown);
        String text = "x".repeat(3000);
        shown = QelvoJavaLib.J_DLogLineFormat(head + text, rc);
        assertEquals(OK, rc[0]);
        assertTrue(shown.endsWith(" " + text));
        assertNull(QelvoJavaLib.J_DLogLineFormat(head, null), "no holder, no result");
    }
}
