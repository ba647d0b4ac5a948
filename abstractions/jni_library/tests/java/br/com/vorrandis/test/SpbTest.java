package br.com.vorrandis.test;

import static br.com.vorrandis.test.Hsm.*;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import br.com.vorrandis.QelvoJavaLib;
import java.io.ByteArrayOutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Random;
import java.util.function.IntSupplier;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestInstance;

/**
 * SPB participants of two HSM users, their certificates issued by a CA of OpenSSL's command line, and messages
 * protected by one user and opened by the other through the streamed natives.
 */
@TestInstance(TestInstance.Lifecycle.PER_CLASS)
class SpbTest {
    private static final int MAX_PIECE = 32768;
    private static final int HEADER_LEN = 588;
    private static final int DECODE_REMOVE_PAD = 1;
    private static final int READ_TRUST = 2;

    private Emulator emu;
    private Path dir;
    private byte[] alice;
    private byte[] bob;

    @BeforeAll
    void start() throws Exception {
        emu = Emulator.start("--user", "alice:alicepw", "--user", "bob:bobpw");
        assertEquals(OK, QelvoJavaLib.J_DInitialize(0));
        alice = open(emu, "alice", "alicepw");
        bob = open(emu, "bob", "bobpw");
        dir = Files.createTempDirectory("bridge-spb");
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-subj",
                "/CN=Test SPB CA/OU=CSPB-4", "-days", "2");
        participant(alice, "alice", "11111111", 0x1001);
        participant(bob, "bob", "22222222", 0x1002);
        // Each user lets the other read its objects, so that it can name the other's participant.
        assertEquals(OK, QelvoJavaLib.J_DSetUserParameter(alice, 2, READ_TRUST, 0, null, 0, "bob", 0));
        assertEquals(OK, QelvoJavaLib.J_DSetUserParameter(bob, 2, READ_TRUST, 0, null, 0, "alice", 0));
    }

    @AfterAll
    void stop() throws Exception {
        close(alice);
        close(bob);
        QelvoJavaLib.J_DFinalize();
        try (var files = Files.list(dir)) {
            for (Path p : files.toList()) Files.delete(p);
        }
        Files.delete(dir);
        emu.close();
    }

    private void openssl(String... args) throws Exception {
        List<String> command = new ArrayList<>(List.of("openssl"));
        command.addAll(List.of(args));
        Process p = Emulator.childProcess(command).directory(dir.toFile()).redirectErrorStream(true).start();
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertEquals(0, p.waitFor(), out);
    }

    /** A participant's key made in the HSM, its request signed by the CA, its certificate imported and active. */
    private void participant(byte[] session, String owner, String ispb, int serial) throws Exception {
        int[] rc = rc();
        String key = QelvoJavaLib.J_DSPBGenerateKey(session, ispb, EXPORTABLE, 0, rc);
        assertEquals(OK, rc[0]);
        byte[] request = QelvoJavaLib.J_DSPBGenerateCSR(session, key, 0, "/CN=participant/OU=ISPB-" + ispb, 1, 0, rc);
        assertEquals(OK, rc[0]);
        Files.write(dir.resolve(ispb + ".csr"), request);
        openssl("x509", "-req", "-in", ispb + ".csr", "-inform", "DER", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-set_serial", String.valueOf(serial), "-days", "2", "-outform", "DER", "-out", ispb + ".der");
        byte[] cert = Files.readAllBytes(dir.resolve(ispb + ".der"));
        assertEquals(OK, QelvoJavaLib.J_DSPBImportCertificate(session, 1, null, cert, cert.length, null, 0));
        assertArrayEquals(cert, QelvoJavaLib.J_DSPBGetCertificate(session, ispb, 0, rc));
        assertEquals(OK, rc[0]);
        // The participant's map names its key and certificate with their owner, so that the other user, who
        // reads the map through its trust, finds them too.
        String certName = null;
        for (String name : QelvoJavaLib.J_DListObjs(session, rc)) {
            if (name.startsWith("c_" + ispb)) certName = name;
        }
        assertEquals(OK, QelvoJavaLib.J_DSPBSetISPBMap(session, ispb, owner + "/" + key, owner + "/" + certName, 0));
    }

    private static byte[] message(int size) {
        byte[] m = new byte[size];
        new Random(size).nextBytes(m);
        m[size - 1] = 0x5A;  // the padding the HSM adds is zeros: a message that ends in one is not cut
        return m;
    }

    /** Alice protects the message for Bob; the security header, then the body. */
    private byte[][] encode(byte[] message) {
        byte[] ctx = handle();
        assertEquals(OK, QelvoJavaLib.J_DSPBEncodeInit(alice, "11111111", "bob/22222222", message.length, 0, 0, ctx, 0));
        ByteArrayOutputStream body = new ByteArrayOutputStream();
        for (int at = 0; at < message.length; at += MAX_PIECE) {
            int n = Math.min(MAX_PIECE, message.length - at);
            byte[] piece = Arrays.copyOfRange(message, at, at + n);
            byte[] out = new byte[n + 8];
            int[] outLen = {out.length};
            assertEquals(OK, QelvoJavaLib.J_DSPBEncodeCont(ctx, piece, n, out, outLen));
            body.write(out, 0, outLen[0]);
        }
        byte[] header = new byte[HEADER_LEN];
        int[] headerLen = {header.length};
        assertEquals(OK, QelvoJavaLib.J_DSPBEncodeEnd(ctx, header, headerLen));
        assertTrue(isZero(ctx), "the ended context's carrier is zeroed");
        return new byte[][] {Arrays.copyOf(header, headerLen[0]), body.toByteArray()};
    }

    /** Bob opens it; End's verdict, the plain text in *plain. */
    private int decode(byte[][] protectedMessage, ByteArrayOutputStream plain) {
        byte[] header = protectedMessage[0];
        byte[] body = protectedMessage[1];
        byte[] ctx = handle();
        assertEquals(OK, QelvoJavaLib.J_DSPBDecodeInit(bob, "alice/11111111", "22222222", header, header.length, 0, 0,
                body.length, ctx, DECODE_REMOVE_PAD));
        int[] rc = rc();
        for (int at = 0; at < body.length; at += MAX_PIECE) {
            int n = Math.min(MAX_PIECE, body.length - at);
            byte[] part = QelvoJavaLib.J_DSPBDecodeCont(ctx, Arrays.copyOfRange(body, at, at + n), n, rc);
            if (rc[0] != OK) break;
            plain.writeBytes(part);
        }
        int verdict = QelvoJavaLib.J_DSPBDecodeEnd(ctx);
        assertTrue(isZero(ctx), "the ended context's carrier is zeroed");
        return verdict;
    }

    @Test
    void messagesRoundTripBetweenTwoUsers() {
        for (int size : new int[] {1, 4096, 100_000}) {
            byte[] message = message(size);
            byte[][] sealed = encode(message);
            assertEquals(HEADER_LEN, sealed[0].length);
            ByteArrayOutputStream plain = new ByteArrayOutputStream();
            assertEquals(OK, decode(sealed, plain), "verdict for " + size);
            assertArrayEquals(message, plain.toByteArray(), "message of " + size + " bytes");
        }
    }

    @Test
    void aChangedBodyIsRefusedAndTheContextStillEnds() {
        byte[][] sealed = encode(message(5000));
        sealed[1][100] ^= 1;
        assertEquals(5107, decode(sealed, new ByteArrayOutputStream()), "bad signature");
    }

    @Test
    void objectNamesAndArraysTheSpbNativesCannotUse() throws Exception {
        int[] rc = rc();
        String name = QelvoJavaLib.J_DSPBCalculateObjectId("11111111", "SPB01", 1, 0, rc);
        assertEquals(OK, rc[0]);
        assertTrue(name.matches("k_11111111_SPB01_\\d{14}"), name);

        byte[] ctx = handle();
        long requests = emu.counter("requests");
        Object[][] cases = {
            {"certificate without bytes", (IntSupplier) () ->
                QelvoJavaLib.J_DSPBImportCertificate(alice, 1, null, null, 10, null, 0)},
            {"certificate past its array", (IntSupplier) () ->
                QelvoJavaLib.J_DSPBImportCertificate(alice, 1, null, new byte[9], 10, null, 0)},
            {"encode piece without bytes", (IntSupplier) () ->
                QelvoJavaLib.J_DSPBEncodeCont(ctx, null, 8, new byte[16], new int[] {16})},
            {"encode piece past its array", (IntSupplier) () ->
                QelvoJavaLib.J_DSPBEncodeCont(ctx, new byte[7], 8, new byte[16], new int[] {16})},
            {"encode output past its array", (IntSupplier) () ->
                QelvoJavaLib.J_DSPBEncodeCont(ctx, new byte[8], 8, new byte[15], new int[] {16})},
            {"encode output missing", (IntSupplier) () ->
                QelvoJavaLib.J_DSPBEncodeCont(ctx, new byte[8], 8, null, new int[] {16})},
            {"header missing", (IntSupplier) () -> QelvoJavaLib.J_DSPBEncodeEnd(ctx, null, new int[] {588})},
            {"header past its array", (IntSupplier) () ->
                QelvoJavaLib.J_DSPBEncodeEnd(ctx, new byte[587], new int[] {588})},
            {"decode header missing", (IntSupplier) () -> QelvoJavaLib.J_DSPBDecodeInit(bob, null, null, null, 588, 0,
                0, 8, handle(), 1)},
            {"decode header past its array", (IntSupplier) () -> QelvoJavaLib.J_DSPBDecodeInit(bob, null, null,
                new byte[587], 588, 0, 0, 8, handle(), 1)},
            {"decode piece missing", (IntSupplier) () -> {
                assertNull(QelvoJavaLib.J_DSPBDecodeCont(ctx, null, 8, rc));
                return rc[0];
            }},
            {"decode piece past its array", (IntSupplier) () -> {
                assertNull(QelvoJavaLib.J_DSPBDecodeCont(ctx, new byte[7], 8, rc));
                return rc[0];
            }},
        };
        for (Object[] c : cases) assertEquals(ARGUMENT_FAILURE, ((IntSupplier) c[1]).getAsInt(), (String) c[0]);
        assertEquals(requests, emu.counter("requests"), "nothing reached the HSM");
    }
}
