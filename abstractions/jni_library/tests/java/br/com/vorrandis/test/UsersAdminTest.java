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
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.List;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestInstance;

/** Users and their parameters, statistics, the HSM's log and backups, checked on the emulator's control channel. */
@TestInstance(TestInstance.Lifecycle.PER_CLASS)
class UsersAdminTest {
    private static final int UP_AUTH_MASK = 2;
    private static final int UP_PASSWORD = 16;
    private static final int UP_INVALID_LOGIN_ATTEMPTS = 32;
    private static final int UP_BLOCK_USR = 64;
    private static final int UP_UNBLOCK_USR = 128;

    private Emulator emu;
    private byte[] admin;

    @BeforeAll
    void start() throws Exception {
        emu = Emulator.start("--user", "admin:adminpw", "--backup-kdf-iterations", "1000", "--max-login-failures",
                "2");
        assertEquals(OK, QelvoJavaLib.J_DInitialize(0));
        admin = open(emu, "admin", "adminpw");
    }

    @AfterAll
    void stop() throws Exception {
        close(admin);
        QelvoJavaLib.J_DFinalize();
        emu.close();
    }

    /** A field of the control channel's user-get answer. */
    private String userField(String user, String field) throws Exception {
        for (String part : emu.command("user-get " + user).split(" ")) {
            if (part.startsWith(field + "=")) return part.substring(field.length() + 1);
        }
        throw new AssertionError("no " + field + " for " + user);
    }

    private static int setParam(byte[] session, int param, int mask, String password, String text) {
        return QelvoJavaLib.J_DSetUserParameter(session, param, mask, 0, password, 0, text, 0);
    }

    private static int getParam(byte[] session, int param, String user, int[] rc) {
        return QelvoJavaLib.J_DGetUserParameter(session, param, user, 0, rc);
    }

    @Test
    void usersAreMadeListedChangedAndRemoved() throws Exception {
        assertEquals(OK, QelvoJavaLib.J_DCreateUser(admin, "clerk", "clerkpw1", 0x40));
        assertEquals("0x00000040", userField("clerk", "mask"));
        int[] rc = rc();
        assertTrue(List.of(QelvoJavaLib.J_DListUsers(admin, rc)).containsAll(List.of("admin", "clerk")));
        assertEquals(OK, rc[0]);

        // The mask's low four bits are the trust the caller grants; the rest the user's permissions.
        assertEquals(OK, setParam(admin, UP_AUTH_MASK, 0x60 | 0x2, null, "clerk"));
        assertEquals("0x00000060", userField("clerk", "mask"));
        assertEquals(0x62, QelvoJavaLib.J_DGetUserAcl(admin, "clerk", rc));
        assertEquals(OK, rc[0]);

        assertEquals(OK, setParam(admin, UP_BLOCK_USR, 0, null, "clerk"));
        assertEquals("1", userField("clerk", "blocked"));
        assertEquals(OK, setParam(admin, UP_UNBLOCK_USR, 0, null, "clerk"));
        assertEquals("0", userField("clerk", "blocked"));

        // Failed logins count; the library reads a user as blocked once they reach the password policy's limit.
        assertEquals(0, getParam(admin, UP_BLOCK_USR, "clerk", rc));
        assertEquals(OK, rc[0]);
        for (int attempt = 1; attempt <= 2; attempt++) {
            byte[] refused = handle();
            assertNotEquals(OK, QelvoJavaLib.J_DOpenSession(refused, emu.port(), "clerk", "wrong", Emulator.HOST, 0));
            assertEquals(attempt, getParam(admin, UP_INVALID_LOGIN_ATTEMPTS, "clerk", rc));
            assertEquals(OK, rc[0]);
        }
        assertEquals("2", userField("clerk", "failures"));
        assertEquals("1", userField("clerk", "blocked"));
        assertEquals(1, getParam(admin, UP_BLOCK_USR, "clerk", rc));
        assertEquals(OK, setParam(admin, UP_UNBLOCK_USR, 0, null, "clerk"));
        assertEquals(0, getParam(admin, UP_INVALID_LOGIN_ATTEMPTS, "clerk", rc));
        assertEquals(0, getParam(admin, UP_BLOCK_USR, "clerk", rc));

        // A user changes its own password.
        byte[] clerk = open(emu, "clerk", "clerkpw1");
        assertEquals(OK, setParam(clerk, UP_PASSWORD, 0, "clerkpw2", null));
        assertEquals("match", emu.command("user-check clerk clerkpw2"));
        close(clerk);

        assertEquals(OK, QelvoJavaLib.J_DRemoveUser(admin, "clerk"));
        assertFalse(List.of(QelvoJavaLib.J_DListUsers(admin, rc)).contains("clerk"));
        assertEquals(0, QelvoJavaLib.J_DGetUserAcl(admin, "clerk", rc), "0 for a user that is gone");
        assertEquals(5020, rc[0]);
    }

    @Test
    void userIdsOfSixteenCharactersFitAndLongerOnesAreRefused() throws Exception {
        String sixteen = "teller_0123456789".substring(0, 16);
        String seventeen = sixteen + "x";
        assertEquals(OK, QelvoJavaLib.J_DCreateUser(admin, sixteen, "pw16pw16", 0x40));
        assertEquals(OK, setParam(admin, UP_BLOCK_USR, 0, null, sixteen));
        assertEquals("1", userField(sixteen, "blocked"));
        int[] rc = rc();
        assertEquals(0, getParam(admin, UP_INVALID_LOGIN_ATTEMPTS, sixteen, rc));
        assertEquals(OK, rc[0]);
        assertEquals(OK, setParam(admin, UP_AUTH_MASK, 0x20, null, sixteen));
        assertEquals("0x00000020", userField(sixteen, "mask"));
        assertEquals(OK, QelvoJavaLib.J_DRemoveUser(admin, sixteen));

        long requests = emu.counter("requests");
        assertEquals(ARGUMENT_FAILURE, QelvoJavaLib.J_DCreateUser(admin, seventeen, "pw", 0));
        assertEquals(ARGUMENT_FAILURE, QelvoJavaLib.J_DCreateUser(admin, "okname", "password_of_17_ch", 0));
        assertEquals(ARGUMENT_FAILURE, setParam(admin, UP_AUTH_MASK, 0x20, null, seventeen));
        assertEquals(0, getParam(admin, UP_INVALID_LOGIN_ATTEMPTS, seventeen, rc));
        assertEquals(ARGUMENT_FAILURE, rc[0]);
        // Parameters the natives do not handle: 1 for a change, nothing at all for a reading.
        assertEquals(1, setParam(admin, 512, 0, null, "admin"));
        rc[0] = UNTOUCHED;
        assertEquals(0, getParam(admin, UP_PASSWORD, "admin", rc));
        assertEquals(UNTOUCHED, rc[0]);
        assertEquals(requests, emu.counter("requests"), "nothing reached the HSM");
    }

    @Test
    void statisticsEqualWhatTheHsmWasGiven() throws Exception {
        emu.command("hsm-info cpu=21 unit=22 mem-total=23 mem-used=24 swap-total=25 swap-used=26");
        int[][] words = new int[7][1];
        assertEquals(OK, QelvoJavaLib.J_DGetStatInfo(admin, words[0], words[1], words[2], words[3], words[4],
                words[5], words[6]));
        assertTrue(words[0][0] >= 1, "sessions open");
        int[] rest = new int[6];
        for (int i = 1; i < 7; i++) rest[i - 1] = words[i][0];
        assertArrayEquals(new int[] {21, 22, 23, 24, 25, 26}, rest);

        long requests = emu.counter("requests");
        assertEquals(ARGUMENT_FAILURE, QelvoJavaLib.J_DGetStatInfo(admin, words[0], words[1], new int[0], words[3],
                words[4], words[5], words[6]));
        assertEquals(requests, emu.counter("requests"));
        assertEquals(OK, QelvoJavaLib.J_DAdmOperation(admin, 4, 0), "keep-alive");
    }

    @Test
    void theLogReadsBackByItsSizeAndTruncates() throws Exception {
        emu.command("log-push " + Emulator.encode("bridge marker line"));
        int[] rc = rc();
        int size = QelvoJavaLib.J_DGetStatLogSize(admin, rc);
        assertEquals(OK, rc[0]);
        byte[] log = QelvoJavaLib.J_DGetStatLog(admin, 0, size, rc);
        assertEquals(OK, rc[0]);
        assertEquals(size, log.length);
        assertTrue(new String(log, StandardCharsets.ISO_8859_1).contains("bridge marker line"));

        assertEquals(OK, QelvoJavaLib.J_DTruncateLog(admin));
        size = QelvoJavaLib.J_DGetStatLogSize(admin, rc);
        String whole = new String(QelvoJavaLib.J_DGetStatLog(admin, 0, 0, rc), StandardCharsets.ISO_8859_1);
        assertEquals(OK, rc[0]);
        assertFalse(whole.contains("bridge marker line"));
        assertTrue(whole.contains("request 505"), whole);
        assertTrue(size <= whole.length());
    }

    @Test
    void aBackupIsWrittenToItsFile() throws Exception {
        Path dir = Files.createTempDirectory("bridge-backup");
        Path image = dir.resolve("hsm.bak");
        try {
            assertEquals(OK, QelvoJavaLib.J_DBackupData(admin, image.toString(), "backup-pin-1", 0));
            byte[] head = Arrays.copyOf(Files.readAllBytes(image), 4);
            assertArrayEquals("HSMB".getBytes(StandardCharsets.US_ASCII), head);
            assertEquals(ARGUMENT_FAILURE, QelvoJavaLib.J_DBackupData(admin, image.toString(), null, 0));
        } finally {
            Files.deleteIfExists(image);
            Files.delete(dir);
        }
        assertNull(QelvoJavaLib.J_DListUsers(admin, null));
    }
}
