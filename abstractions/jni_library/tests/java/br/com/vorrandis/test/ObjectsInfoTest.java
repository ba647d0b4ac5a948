package br.com.vorrandis.test;

import static br.com.vorrandis.test.Hsm.*;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import br.com.vorrandis.QelvoJavaLib;
import com.zuberanetworks.HSMAllInfo;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.List;
import java.util.Random;
import java.util.function.Function;
import java.util.function.IntSupplier;
import java.util.function.Supplier;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestInstance;

/** Objects and files, the list natives, the HSM information objects and the arguments the bridge refuses. */
@TestInstance(TestInstance.Lifecycle.PER_CLASS)
class ObjectsInfoTest {
    private Emulator emu;
    private byte[] session;

    @BeforeAll
    void start() throws Exception {
        emu = Emulator.start("--user", "alice:secret", "--user", "dora:dorapw");
        assertEquals(OK, QelvoJavaLib.J_DInitialize(0));
        session = open(emu, "alice", "secret");
    }

    @AfterAll
    void stop() throws Exception {
        close(session);
        QelvoJavaLib.J_DFinalize();
        emu.close();
    }

    @Test
    void filesReadBackAsWrittenAndListsShowThem() {
        int[] rc = rc();
        byte[] dora = open(emu, "dora", "dorapw");
        assertNull(QelvoJavaLib.J_DListObjs(dora, rc), "an empty list is null");
        assertEquals(OK, rc[0]);

        Random random = new Random(42);
        for (int size : new int[] {0, 4096, 10000}) {
            byte[] data = new byte[size + 3];
            random.nextBytes(data);
            String name = "file" + size;
            // The array may be longer than the file: only file_len bytes are stored.
            assertEquals(OK, QelvoJavaLib.J_DWriteFile(dora, name, size, data), name);
            byte[] back = QelvoJavaLib.J_DReadFile(dora, name, rc);
            assertEquals(OK, rc[0]);
            assertArrayEquals(Arrays.copyOf(data, size), back, name);
        }
        String[] names = QelvoJavaLib.J_DListObjs(dora, rc);
        assertEquals(OK, rc[0]);
        assertEquals(List.of("file0", "file10000", "file4096"), List.of(names));

        for (String name : names) assertEquals(OK, QelvoJavaLib.J_DRemoveObj(dora, name));
        rc[0] = UNTOUCHED;
        assertNull(QelvoJavaLib.J_DListObjs(dora, rc));
        assertEquals(OK, rc[0]);
        assertNull(QelvoJavaLib.J_DReadFile(dora, "file0", rc));
        assertEquals(5004, rc[0], "the HSM's code for a missing object");
        close(dora);
    }

    @Test
    void namesThatAreNotUtf8ArriveAsLatin1() throws Exception {
        byte[] latin1 = {(byte) 0xE9, 't', (byte) 0xE9};                        // "été" in Latin-1
        byte[] utf8 = "ação".getBytes(StandardCharsets.UTF_8);
        byte[] fourBytes = {'x', (byte) 0xF0, (byte) 0x9F, (byte) 0x98, (byte) 0x80};  // U+1F600 in UTF-8
        for (byte[] name : new byte[][] {latin1, utf8, fourBytes}) {
            emu.command("obj-put owner=alice name=" + Emulator.encode(name) + " alg=12 hex=00");
        }
        int[] rc = rc();
        List<String> names = List.of(QelvoJavaLib.J_DListObjs(session, rc));
        assertEquals(OK, rc[0]);
        assertTrue(names.contains("\u00e9t\u00e9"), names.toString());
        assertTrue(names.contains("ação"), names.toString());
        // Not modified UTF-8 (which has no four-byte forms): each byte is one character.
        assertTrue(names.contains(new String(fourBytes, StandardCharsets.ISO_8859_1)), names.toString());
        for (byte[] name : new byte[][] {latin1, utf8, fourBytes}) {
            emu.command("obj-remove owner=alice name=" + Emulator.encode(name));
        }
    }

    @Test
    void informationObjectsCarryTheValuesTheHsmSet() throws Exception {
        emu.command("hsm-info cpu=11 unit=12 mem-total=13 mem-used=14 swap-total=15 swap-used=16 disk-count=2 "
                + "disk-size=3000 disk-free=1000 db-size=777 counter4=44 counter5=55");
        int[] rc = rc();
        HSMAllInfo all = QelvoJavaLib.J_DGetAllInfo(session, rc);
        assertEquals(OK, rc[0]);
        assertEquals(11, all.getStatInfo().getCpu());
        assertEquals(14, all.getStatInfo().getMemoryUsed());
        assertEquals(16, all.getStatInfo().getSwapUsed());
        assertTrue(all.getStatInfo().getSessionCount() >= 1);
        assertEquals(2, all.getDiskInfo().getDisk());
        assertEquals(3000, all.getDiskInfo().getStorageSize());
        assertEquals(1000, all.getDiskInfo().getFreeStorage());
        assertEquals(2, all.getCounterInfo().getTotalUsers());
        assertEquals(777, all.getCounterInfo().getDatabaseSize());
        assertEquals(44, all.getCounterInfo().getCounter4());
        assertEquals(55, all.getCounterInfo().getCounter5());

        long[] counters = QelvoJavaLib.J_DGetHsmInfoLong(session, HI_COUNTER_INFO, 0, rc);
        assertEquals(OK, rc[0]);
        assertArrayEquals(new long[] {2, all.getCounterInfo().getTotalObjects(), 777, 44, 55}, counters);
        rc[0] = UNTOUCHED;
        assertNull(QelvoJavaLib.J_DGetHsmInfoLong(session, HI_STATS_INFO, 0, rc), "counters only");
        assertEquals(OK, rc[0]);

        byte[] disk = QelvoJavaLib.J_DGetHsmInfoByte(session, HI_DISK_INFO, 0, rc);
        assertEquals(OK, rc[0]);
        assertArrayEquals(ByteBuffer.allocate(12).order(ByteOrder.LITTLE_ENDIAN).putInt(2).putInt(3000).putInt(1000)
                .array(), disk);
        String text = QelvoJavaLib.J_DGetHsmInfo(session, HI_HSM_INFO, 0, rc);
        assertEquals(OK, rc[0]);
        assertTrue(text.startsWith("Core Crypto Engine "), text);

        assertNull(QelvoJavaLib.J_DGetAllInfo(null, rc), "no session");
        assertEquals(INVALID_CONTEXT, rc[0]);
    }

    @Test
    void aShortInformationRecordGivesTheLibrarysCode() throws Exception {
        emu.command("hsm-info length=100");
        try {
            int[] rc = rc();
            assertNull(QelvoJavaLib.J_DGetAllInfo(session, rc));
            assertEquals(NOT_IMPLEMENTED, rc[0]);
            // The disk block lies inside the first 100 bytes.
            assertEquals(12, QelvoJavaLib.J_DGetHsmInfoByte(session, HI_DISK_INFO, 0, rc).length);
            assertEquals(OK, rc[0]);
        } finally {
            emu.command("hsm-info length=10751");
        }
    }

    /** Calls an object native with a result holder: the result must be null; the code in the holder. */
    private static int refused(Function<int[], Object> call) {
        int[] rc = rc();
        assertNull(call.apply(rc));
        return rc[0];
    }

    /** Calls an object native without a result holder: nothing comes back, nothing is called. */
    private static int noHolder(Supplier<Object> call) {
        assertNull(call.get());
        return ARGUMENT_FAILURE;
    }

    @Test
    void argumentsThatDoNotFitTheirArraysAreRefusedBeforeAnythingIsSent() throws Exception {
        byte[] aes = generate(session, null, AES_128, EXPORTABLE);
        byte[] hash = handle();
        assertEquals(OK, QelvoJavaLib.J_DCreateHash(session, SHA256, null, 0, hash));
        byte[] data = new byte[16];
        long requests = emu.counter("requests");

        Object[][] cases = {
            {"list without holder", (IntSupplier) () -> noHolder(() -> QelvoJavaLib.J_DListObjs(session, null))},
            {"list with an empty holder", (IntSupplier) () -> noHolder(() -> QelvoJavaLib.J_DListObjs(session, new int[0]))},
            {"read without holder", (IntSupplier) () -> noHolder(() -> QelvoJavaLib.J_DReadFile(session, "f", null))},
            {"information without holder", (IntSupplier) () -> noHolder(() -> QelvoJavaLib.J_DGetAllInfo(session, null))},
            {"key material without holder",
                (IntSupplier) () -> noHolder(() -> QelvoJavaLib.J_DGenerateKeyMaterial(session, AES_128, 0, null))},
            {"export without holder",
                (IntSupplier) () -> noHolder(() -> QelvoJavaLib.J_DExportKey(aes, null, PLAINTEXTKEY_BLOB, 0, null))},
            {"file longer than its array", (IntSupplier) () -> QelvoJavaLib.J_DWriteFile(session, "f", 17, data)},
            {"negative file length", (IntSupplier) () -> QelvoJavaLib.J_DWriteFile(session, "f", -1, data)},
            {"random bytes past the array", (IntSupplier) () -> QelvoJavaLib.J_GetRandom(session, data, 17)},
            {"hash data past the array", (IntSupplier) () -> QelvoJavaLib.J_DHashData(hash, data, 17, 0)},
            {"hash offset and length past the array", (IntSupplier) () -> QelvoJavaLib.J_DHashData(hash, data, 10, 7, 0)},
            {"negative hash offset", (IntSupplier) () -> QelvoJavaLib.J_DHashData(hash, data, -1, 2, 0)},
            {"hash value longer than its array",
                (IntSupplier) () -> QelvoJavaLib.J_DSetHashParam(hash, DHP_HASH_VALUE, data, 32, 0)},
            {"encryption room past the array",
                (IntSupplier) () -> QelvoJavaLib.J_DEncrypt(aes, null, 1, 0, data, 32, new int[] {16})},
            {"encryption data past the array",
                (IntSupplier) () -> QelvoJavaLib.J_DEncrypt(aes, null, 1, 0, data, 16, new int[] {17})},
            {"encryption length holder empty",
                (IntSupplier) () -> QelvoJavaLib.J_DEncrypt(aes, null, 1, 0, data, 16, new int[0])},
            {"encryption offset and length past the array",
                (IntSupplier) () -> refused(rc -> QelvoJavaLib.J_DEncrypt(aes, null, 1, 0, data, 10, 7, rc))},
            {"decryption data past the array",
                (IntSupplier) () -> QelvoJavaLib.J_DDecrypt(aes, null, 1, 0, data, new int[] {32})},
            {"import data past the array", (IntSupplier) () -> QelvoJavaLib.J_DImportKey(session, "imp", null,
                PLAINTEXTKEY_BLOB, AES_128, 0, new byte[8], 16, handle())},
            {"key parameter holder empty", (IntSupplier) () -> {
                int[] rc = rc();
                QelvoJavaLib.J_DGetKeyParam(aes, DKP_ALGID, null, null, new int[0], null, 0, rc);
                return rc[0];
            }},
            {"IV longer than its array", (IntSupplier) () -> QelvoJavaLib.J_DSetKeyParam(aes, DKP_IV, new byte[8], 16,
                0, 0, 0, 0)},
            {"signature longer than its array",
                (IntSupplier) () -> QelvoJavaLib.J_DVerifySignature(hash, new byte[8], 9, aes, 0)},
            {"ECDH output past its array", (IntSupplier) () -> QelvoJavaLib.J_DGenEcdhKey(session, 1, "ec",
                new byte[65], 65, new byte[16], new int[] {32}, 0)},
            // Forms in which the library would read Java's bytes as a record of its own, pointers included.
            {"a key name read as an offline record", (IntSupplier) () -> QelvoJavaLib.J_DGetUserKey(session, "k", 1,
                handle())},
            {"offline bit among other flags", (IntSupplier) () -> QelvoJavaLib.J_DGetUserKey(session, "k", 0x101,
                handle())},
            {"X9.63 record through the raw ECDH native", (IntSupplier) () -> {
                // No target name, a public key of 65 bytes at 0x4141414141414141, no KDF data.
                byte[] forged = new byte[90];
                Arrays.fill(forged, (byte) 0x41);
                forged[0] = 0;
                Arrays.fill(forged, 67, 70, (byte) 0);
                Arrays.fill(forged, 82, 86, (byte) 0);
                return QelvoJavaLib.J_DGenEcdhKey(session, 2, "ec", forged, 90, new byte[32], new int[] {32}, 0);
            }},
            {"X9.63 without the peer's key", (IntSupplier) () -> refused(rc -> QelvoJavaLib.J_DGenEcdhKeyX963(session,
                2, "ec", null, 0, 0, null, new byte[4], 0, rc))},
            {"PKCS #7 without content", (IntSupplier) () -> refused(rc -> QelvoJavaLib.J_DPKCS7Sign(session, "k", null,
                null, 0, null, 0, 0, rc))},
            {"PKCS #8 envelope past its array", (IntSupplier) () -> QelvoJavaLib.J_DPKCS8ImportKey(session, "p8", null,
                RSA_2048, 0, new byte[10], 11)},
            {"XML document past its array", (IntSupplier) () -> refused(rc -> QelvoJavaLib.J_DSignXml(aes, hash,
                "cert", 100, new byte[10], new int[1], 0, null, rc))},
            {"XML signed length holder missing", (IntSupplier) () -> refused(rc -> QelvoJavaLib.J_DSignXml(aes, hash,
                "cert", 10, new byte[10], null, 0, null, rc))},
            {"signed XML past its array", (IntSupplier) () -> QelvoJavaLib.J_DVerifySignedXml(session, "certs", 100,
                new byte[10], 0, null)},
            {"filter past its array", (IntSupplier) () -> QelvoJavaLib.J_DVerifySignedXmlEx(session, "certs", 10,
                new byte[10], 5, new byte[4], null)},
            {"offline key data past its array", (IntSupplier) () -> QelvoJavaLib.J_DGetUserKeyOffline(session, "off",
                AES_128, 0, new byte[8], 16, 1, handle())},
            {"key carrier too short", (IntSupplier) () -> QelvoJavaLib.J_DGenerateKey(session, "k7", AES_128, 0,
                new byte[7])},
            {"session carrier too short", (IntSupplier) () -> QelvoJavaLib.J_DGenerateKey(new byte[7], "k7", AES_128, 0,
                handle())},
            {"hash carrier too short", (IntSupplier) () -> QelvoJavaLib.J_DCreateHash(session, SHA256, null, 0,
                new byte[7])},
            {"object name missing", (IntSupplier) () -> QelvoJavaLib.J_DRemoveObj(session, null)},
            {"request without session", (IntSupplier) () -> refused(rc -> QelvoJavaLib.J_DGeneratePKCS10CSR(null, "k",
                0, "/CN=x", 1, 0, rc))},
        };
        for (Object[] c : cases) {
            assertEquals(ARGUMENT_FAILURE, ((IntSupplier) c[1]).getAsInt(), (String) c[0]);
        }
        assertEquals(requests, emu.counter("requests"), "nothing reached the HSM");

        assertEquals(OK, QelvoJavaLib.J_DDestroyHash(hash));
        assertEquals(OK, QelvoJavaLib.J_DDestroyKey(aes, 0));
        assertTrue(isZero(aes) && isZero(hash));
    }

    @Test
    void parametersTheKeyNativesDoNotHandleCallNothing() {
        byte[] aes = generate(session, null, AES_128, EXPORTABLE);
        assertEquals(1, QelvoJavaLib.J_DSetKeyParam(aes, 5, null, 0, 0, 0, 0, 0));
        int[] rc = rc();
        assertEquals(0, QelvoJavaLib.J_DGetKeyParam(aes, 18, new byte[80], new int[] {80}, new int[1],
                new boolean[1], 0, rc));
        assertEquals(UNTOUCHED, rc[0], "the holder is left alone");

        int[] value = {0};
        assertEquals(0, QelvoJavaLib.J_DGetKeyParam(aes, DKP_ALGID, null, null, value, null, 0, rc));
        assertEquals(OK, rc[0]);
        assertEquals(AES_128, value[0]);
        boolean[] permanent = {true};
        QelvoJavaLib.J_DGetKeyParam(aes, DKP_TEMPORARY_KEY, null, null, null, permanent, 0, rc);
        assertEquals(OK, rc[0]);
        assertEquals(false, permanent[0], "a key made without a name is temporary");
        assertEquals(OK, QelvoJavaLib.J_DDestroyKey(aes, 0));
        assertNotNull(aes);
    }
}
