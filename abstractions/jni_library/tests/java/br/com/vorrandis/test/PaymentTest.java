package br.com.vorrandis.test;

import static br.com.vorrandis.test.Hsm.*;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;

import br.com.vorrandis.QelvoJavaLib;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.HexFormat;
import java.util.function.Function;
import java.util.function.IntSupplier;
import javax.crypto.Cipher;
import javax.crypto.spec.SecretKeySpec;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestInstance;

/**
 * Payment natives against the published algorithms: the Visa CVV known answer, and PVV, IBM 3624 offset, EMV Option A
 * and ISO/IEC 9797-1 MAC values computed here with Java's own DES.
 */
@TestInstance(TestInstance.Lifecycle.PER_CLASS)
class PaymentTest {
    private static final HexFormat HEX = HexFormat.of().withUpperCase();
    private static final int DES3_112 = 2;
    private static final String PAN = "4123456789012345";
    /** The Visa CVV key pair of the published example (CVV 561 for PAN 4123456789012345, 8701, 101). */
    private static final byte[] CVK = HEX.parseHex("0123456789ABCDEFFEDCBA9876543210");
    private static final byte[] PVK = HEX.parseHex("1C2D3E4F5A6B7C8D8D7C6B5A4F3E2D1C");
    private static final byte[] PGK = HEX.parseHex("0E1F2A3B4C5D6E7F7F6E5D4C3B2A1F0E");
    private static final byte[] PTK = HEX.parseHex("101F2E3D4C5B6A797A6B5C4D3E2F1011");
    private static final byte[] PEK = HEX.parseHex("2A3B4C5D6E7F80919180706F5E4D3C2B");
    private static final byte[] IMK = HEX.parseHex("3C4D5E6F708192A3A392817060F5E4D3");
    private static final byte[] MAC_KEY = HEX.parseHex("0123456789ABCDEFFEDCBA9876543210");

    private Emulator emu;
    private byte[] session;

    @BeforeAll
    void start() throws Exception {
        emu = Emulator.start("--user", "alice:secret");
        assertEquals(OK, QelvoJavaLib.J_DInitialize(0));
        session = open(emu, "alice", "secret");
        String[] names = {"cvk", "pvk", "pgk", "ptk", "pek", "imkdac", "KSI_0102030405"};
        byte[][] keys = {CVK, PVK, PGK, PTK, PEK, IMK, PGK};
        for (int i = 0; i < names.length; i++) {
            byte[] key = handle();
            assertEquals(OK, QelvoJavaLib.J_DImportKey(session, names[i], null, PLAINTEXTKEY_BLOB, DES3_112,
                    EXPORTABLE, keys[i], keys[i].length, key), names[i]);
            QelvoJavaLib.J_DDestroyKey(key, 0);
        }
    }

    @AfterAll
    void stop() throws Exception {
        close(session);
        QelvoJavaLib.J_DFinalize();
        emu.close();
    }

    // ---- The published algorithms, on Java's DES ----------------------------------------------------------------

    private static byte[] ecb(String alg, byte[] key, byte[] data, boolean decrypt) throws Exception {
        Cipher c = Cipher.getInstance(alg + "/ECB/NoPadding");
        c.init(decrypt ? Cipher.DECRYPT_MODE : Cipher.ENCRYPT_MODE, new SecretKeySpec(key, alg));
        return c.doFinal(data);
    }

    /** Two-key triple DES (K1 K2 K1), ECB. */
    private static byte[] tdes(byte[] key16, byte[] data, boolean decrypt) throws Exception {
        byte[] key24 = Arrays.copyOf(key16, 24);
        System.arraycopy(key16, 0, key24, 16, 8);
        return ecb("DESede", key24, data, decrypt);
    }

    private static byte[] xor(byte[] a, byte[] b) {
        byte[] out = a.clone();
        for (int i = 0; i < out.length; i++) out[i] ^= b[i];
        return out;
    }

    /** Visa PVV: TSP = 11 PAN digits left of the check digit, PVKI, 4 PIN digits; decimalised, digits first. */
    private static String pvv(byte[] key, String pan, int pvki, String pin) throws Exception {
        String tsp = pan.substring(pan.length() - 12, pan.length() - 1) + pvki + pin.substring(0, 4);
        String hex = HEX.formatHex(tdes(key, HEX.parseHex(tsp), false));
        StringBuilder digits = new StringBuilder();
        for (char c : hex.toCharArray()) if (Character.isDigit(c)) digits.append(c);
        for (char c : hex.toCharArray()) if (!Character.isDigit(c)) digits.append(c - 'A');
        return digits.substring(0, 4);
    }

    /** IBM 3624: the offset of a PIN against the natural PIN of the PAN's first 16 digits. */
    private static String ibm3624Offset(byte[] key, String pan, String pin) throws Exception {
        String table = "0123456789012345";
        String hex = HEX.formatHex(tdes(key, HEX.parseHex(pan.substring(0, 16)), false));
        StringBuilder offset = new StringBuilder();
        for (int i = 0; i < pin.length(); i++) {
            int natural = table.charAt(Character.digit(hex.charAt(i), 16)) - '0';
            offset.append((pin.charAt(i) - '0' - natural + 10) % 10);
        }
        return offset.toString();
    }

    /** ISO 9564 format 0 in clear. */
    private static byte[] pinBlock(String pin, String pan) {
        String pinField = ("0" + pin.length() + pin + "FFFFFFFFFFFFFF").substring(0, 16);
        String panField = "0000" + pan.substring(pan.length() - 13, pan.length() - 1);
        return xor(HEX.parseHex(pinField), HEX.parseHex(panField));
    }

    private static byte[] oddParity(byte[] key) {
        byte[] out = key.clone();
        for (int i = 0; i < out.length; i++) {
            int b = out[i] & 0xFE;
            out[i] = (byte) (Integer.bitCount(b) % 2 == 0 ? b | 1 : b);
        }
        return out;
    }

    /** EMV Option A: the card key's first half from the issuer key, the PAN and the PSN (odd parity). */
    private static byte[] optionALeft(byte[] imk, String pan, String psn) throws Exception {
        String y = (pan + psn).substring((pan + psn).length() - 16);
        return oddParity(tdes(imk, HEX.parseHex(y), false));
    }

    /** ISO/IEC 9797-1 padding method 2 and MAC algorithm 1 (CBC-MAC, K1) or 3 (K2 and K1 on the last block). */
    private static byte[] iso9797Mac(int algorithm, byte[] key16, byte[] message) throws Exception {
        byte[] padded = Arrays.copyOf(message, (message.length / 8 + 1) * 8);
        padded[message.length] = (byte) 0x80;
        byte[] k1 = Arrays.copyOf(key16, 8);
        byte[] k2 = Arrays.copyOfRange(key16, 8, 16);
        byte[] h = new byte[8];
        for (int at = 0; at < padded.length; at += 8) {
            h = ecb("DES", k1, xor(h, Arrays.copyOfRange(padded, at, at + 8)), false);
        }
        if (algorithm == 3) h = ecb("DES", k1, ecb("DES", k2, h, true), false);
        return h;
    }

    // ---- Tests ----------------------------------------------------------------------------------------------------

    @Test
    void cardValuesEqualThePublishedAlgorithms() throws Exception {
        int[] rc = rc();
        assertEquals("561", QelvoJavaLib.J_DGenerateCVV(session, "cvk", PAN, "8701", "101", 0, rc));
        assertEquals(OK, rc[0]);
        assertEquals(OK, QelvoJavaLib.J_DVerifyCVV(session, "cvk", PAN, "8701", "101", "561", 0));
        assertNotEquals(OK, QelvoJavaLib.J_DVerifyCVV(session, "cvk", PAN, "8701", "101", "562", 0));

        for (int pvki = 1; pvki <= 2; pvki++) {
            assertEquals(pvv(PVK, PAN, pvki, "1234"), QelvoJavaLib.J_DGeneratePVV(session, "pvk", pvki, PAN, "1234", 0,
                    rc), "PVKI " + pvki);
            assertEquals(OK, rc[0]);
        }
    }

    @Test
    void pinOffsetsAndPinBlocksFollowIbm3624AndIso9564() throws Exception {
        int[] rc = rc();
        String[] generated = QelvoJavaLib.J_DGeneratePIN(session, "pgk", PAN, 2, 4, "1234", 0, rc);
        assertEquals(OK, rc[0]);
        String offset = ibm3624Offset(PGK, PAN, "1234");
        assertEquals("1234", generated[0]);
        assertEquals(offset, generated[1]);

        byte[] clear = pinBlock("1234", PAN);
        byte[] block = tdes(PTK, clear, false);
        assertEquals(OK, QelvoJavaLib.J_DVerifyPINBlock(session, "ptk", "pgk", PAN, offset, block, 0));
        String wrong = String.valueOf((offset.charAt(0) - '0' + 1) % 10) + offset.substring(1);
        assertEquals(5105, QelvoJavaLib.J_DVerifyPINBlock(session, "ptk", "pgk", PAN, wrong, block, 0));

        byte[] translated = QelvoJavaLib.J_DPINBlockTranslate(session, "ptk", "pek", 0, PAN, block, 0, rc);
        assertEquals(OK, rc[0]);
        assertArrayEquals(clear, tdes(PEK, translated, true), "the same block under the other key");
    }

    @Test
    void dataAuthenticationCodesFollowOptionA() throws Exception {
        byte[] psn = "01".getBytes(StandardCharsets.US_ASCII);
        int[] rc = rc();
        byte[] dac = QelvoJavaLib.J_DGenerateDAC(session, "imkdac", PAN, psn, 0, rc);
        assertEquals(OK, rc[0]);
        assertArrayEquals(Arrays.copyOf(optionALeft(IMK, PAN, "01"), 2), dac);
        assertEquals(OK, QelvoJavaLib.J_DVerifyDAC(session, "imkdac", PAN, psn, dac, 0));
        dac[1] ^= 1;
        assertNotEquals(OK, QelvoJavaLib.J_DVerifyDAC(session, "imkdac", PAN, psn, dac, 0));
    }

    @Test
    void iso9797MacsWithPaddingMethodTwo() throws Exception {
        int[] rc = rc();
        byte[] famous = "Now is the time for all ".getBytes(StandardCharsets.US_ASCII);
        for (byte[] message : new byte[][] {new byte[0], "12345678".getBytes(StandardCharsets.US_ASCII), famous}) {
            for (int type = 1; type <= 2; type++) {
                byte[] mac = QelvoJavaLib.J_DMAC_ISO9797_1_Met2(type, MAC_KEY, DES3_112, message, message.length, rc);
                assertEquals(OK, rc[0]);
                assertArrayEquals(iso9797Mac(type == 1 ? 1 : 3, MAC_KEY, message), mac,
                        "type " + type + ", " + message.length + " bytes");
            }
        }
        // Only msg_len bytes count.
        byte[] longer = Arrays.copyOf(famous, famous.length + 5);
        assertArrayEquals(iso9797Mac(3, MAC_KEY, famous),
                QelvoJavaLib.J_DMAC_ISO9797_1_Met2(2, MAC_KEY, DES3_112, longer, famous.length, rc));
    }

    @Test
    void dukptKeyNamesAreTheKeySerialNumber() {
        byte[] ksi = HEX.parseHex("0102030405");
        byte[] device = HEX.parseHex("0A0B0C0D0E");
        assertEquals("KSI_0102030405", QelvoJavaLib.J_DGenerateBDKName(ksi, 0));
        String name = QelvoJavaLib.J_DGenerateDUKPTName(ksi, device, 0);
        assertEquals("DUKPT_01020304050A0B0C0D0E", name);
        assertEquals("", QelvoJavaLib.J_DGenerateBDKName(null, 0));
        assertEquals("", QelvoJavaLib.J_DGenerateDUKPTName(ksi, Arrays.copyOf(device, 4), 0));
        int[] rc = rc();
        assertEquals(name, QelvoJavaLib.J_DGenerateDUKPT(session, ksi, device, 0, rc));
        assertEquals(OK, rc[0]);
    }

    @Test
    void schemeRequestsHandTheirHashToTheCallersArray() throws Exception {
        generate(session, "issuer", 5, 0);
        byte[] track = {1, 2, 3}, service = {4, 5, 6, 7}, issuer = {8, 9, 10, 11}, expiry = {0x12, 0x29, 0, 0};
        int[] rc = rc();
        byte[] whole = QelvoJavaLib.J_DGenerateEMV_CSR(session, 1, "issuer", track, service, issuer, expiry, 0, rc);
        assertEquals(OK, rc[0]);
        Object[][] schemes = {{1, "SHA-1", 20}, {2, "SHA-224", 28}, {3, null, 0}};
        for (Object[] scheme : schemes) {
            byte[] hash = new byte[30];
            Arrays.fill(hash, (byte) 0x77);
            byte[] request = QelvoJavaLib.J_DGenerateEMV_CSREx(session, (Integer) scheme[0], "issuer", track, service,
                    issuer, expiry, hash, 0, rc);
            assertEquals(OK, rc[0]);
            int n = (Integer) scheme[2];
            if (n > 0) {
                byte[] expected = java.security.MessageDigest.getInstance((String) scheme[1]).digest(request);
                assertArrayEquals(expected, Arrays.copyOf(hash, n), "op " + scheme[0]);
            }
            for (int i = n; i < hash.length; i++) assertEquals((byte) 0x77, hash[i], "op " + scheme[0] + " byte " + i);
            if ((Integer) scheme[0] == 1) {
                byte[] joined = Arrays.copyOf(request, request.length + n);
                System.arraycopy(hash, 0, joined, request.length, n);
                assertArrayEquals(whole, joined, "the one-call form holds the request and its hash");
            }
        }
    }

    @Test
    void keysTravelInPartsAndComeTogetherAgain() {
        int[] alg = {0}, len = {0}, rc = rc();
        byte[] record = QelvoJavaLib.J_DEFTExportZPK(session, "pek", alg, len, 0, rc);
        assertEquals(OK, rc[0]);
        assertEquals(84, record.length);
        assertEquals(DES3_112, alg[0]);
        assertEquals(16, len[0]);
        byte[][] parts = new byte[3][];
        byte[][] checks = new byte[3][];
        for (int i = 0; i < 3; i++) {
            parts[i] = Arrays.copyOfRange(record, 27 * i, 27 * i + 16);
            checks[i] = Arrays.copyOfRange(record, 27 * i + 24, 27 * i + 27);
        }
        byte[] whole = Arrays.copyOfRange(record, 81, 84);
        byte[] combined = xor(xor(parts[0], parts[1]), parts[2]);
        assertArrayEquals(oddParity(PEK), combined, "the parts' XOR is the key (given its DES parity on import)");
        assertEquals(OK, QelvoJavaLib.J_DEFTCheckKeyParts(DES3_112, parts[0], checks[0], parts[1], checks[1], parts[2],
                checks[2], whole, 0));
        byte[] wrong = checks[1].clone();
        wrong[0] ^= 1;
        assertEquals(1053, QelvoJavaLib.J_DEFTCheckKeyParts(DES3_112, parts[0], checks[0], parts[1], wrong, parts[2],
                checks[2], whole, 0), "part 2");
        assertEquals(OK, QelvoJavaLib.J_DEFTImportKey(session, "pek-again", DES3_112, parts[0], checks[0], parts[1],
                checks[1], parts[2], checks[2], whole, 0));
        byte[] again = handle();
        assertEquals(OK, QelvoJavaLib.J_DGetUserKey(session, "pek-again", 0, again));
        assertArrayEquals(oddParity(PEK), QelvoJavaLib.J_DExportKey(again, null, PLAINTEXTKEY_BLOB, 0, rc));

        // The form with full 8-byte check values.
        assertEquals(104, QelvoJavaLib.J_DEFTExportZPK(session, "pek", alg, len, 1, rc).length);
        assertEquals(OK, rc[0]);
    }

    private static int refused(Function<int[], Object> call) {
        int[] rc = rc();
        assertNull(call.apply(rc));
        return rc[0];
    }

    @Test
    void everyRequiredArrayMissingOrOneByteShortIsRefusedBeforeAnythingIsSent() throws Exception {
        byte[] b8 = new byte[8], b7 = new byte[7], b2 = new byte[2], b1 = new byte[1], b4 = new byte[4];
        byte[] b3 = new byte[3], b16 = new byte[16], b15 = new byte[15], b5 = new byte[5];
        byte[] data = new byte[10];
        String ik = "ik";
        long requests = emu.counter("requests");
        Object[][] cases = {
            {"translate: block missing", (IntSupplier) () -> refused(rc ->
                QelvoJavaLib.J_DPINBlockTranslate(session, "ptk", "pek", 0, PAN, null, 0, rc))},
            {"translate: block of 7", (IntSupplier) () -> refused(rc ->
                QelvoJavaLib.J_DPINBlockTranslate(session, "ptk", "pek", 0, PAN, b7, 0, rc))},
            {"verify PIN: block of 7", (IntSupplier) () ->
                QelvoJavaLib.J_DVerifyPINBlock(session, "ptk", "pgk", PAN, "1234", b7, 0)},
            {"verify PIN: block missing", (IntSupplier) () ->
                QelvoJavaLib.J_DVerifyPINBlock(session, "ptk", "pgk", PAN, "1234", null, 0)},
            {"DAC: sequence of 1", (IntSupplier) () -> refused(rc ->
                QelvoJavaLib.J_DGenerateDAC(session, "imkdac", PAN, b1, 0, rc))},
            {"DAC: sequence missing", (IntSupplier) () -> refused(rc ->
                QelvoJavaLib.J_DGenerateDAC(session, "imkdac", PAN, null, 0, rc))},
            {"verify DAC: DAC of 1", (IntSupplier) () ->
                QelvoJavaLib.J_DVerifyDAC(session, "imkdac", PAN, b2, b1, 0)},
            {"verify DAC: sequence missing", (IntSupplier) () ->
                QelvoJavaLib.J_DVerifyDAC(session, "imkdac", PAN, null, b2, 0)},
            {"SDA: DAC of 1", (IntSupplier) () -> refused(rc ->
                QelvoJavaLib.J_DSignSDA(session, ik, b1, 10, data, 0, rc))},
            {"SDA: data one byte short", (IntSupplier) () -> refused(rc ->
                QelvoJavaLib.J_DSignSDA(session, ik, b2, 11, data, 0, rc))},
            {"SDA: data missing", (IntSupplier) () -> refused(rc ->
                QelvoJavaLib.J_DSignSDA(session, ik, b2, 10, null, 0, rc))},
            {"ICC certificate: data one byte short", (IntSupplier) () -> refused(rc ->
                QelvoJavaLib.J_DGenerateDDA_ICCCert(session, 1, ik, PAN, 11, data, 0, rc))},
            {"ICC master key: sequence of 1", (IntSupplier) () -> refused(rc ->
                QelvoJavaLib.J_DGenerateICCMK(session, 1, ik, "kek", PAN, b1, 0, rc))},
            {"EMV MAC: PSN of 1", (IntSupplier) () -> refused(rc ->
                QelvoJavaLib.J_DGenerateEMV_HMAC(session, 1, ik, PAN, b1, b8, 10, data, 0, rc))},
            {"EMV MAC: nonce of 7", (IntSupplier) () -> refused(rc ->
                QelvoJavaLib.J_DGenerateEMV_HMAC(session, 1, ik, PAN, b2, b7, 10, data, 0, rc))},
            {"EMV MAC: data one byte short", (IntSupplier) () -> refused(rc ->
                QelvoJavaLib.J_DGenerateEMV_HMAC(session, 1, ik, PAN, b2, b8, 11, data, 0, rc))},
            {"IDN: PSN of 1", (IntSupplier) () -> QelvoJavaLib.J_DCheckIDN(session, ik, PAN, b1, b2, b4, b2, 0)},
            {"IDN: ATC of 1", (IntSupplier) () -> QelvoJavaLib.J_DCheckIDN(session, ik, PAN, b2, b1, b4, b2, 0)},
            {"IDN: UN of 3", (IntSupplier) () -> QelvoJavaLib.J_DCheckIDN(session, ik, PAN, b2, b2, b3, b2, 0)},
            {"IDN: IDN of 1", (IntSupplier) () -> QelvoJavaLib.J_DCheckIDN(session, ik, PAN, b2, b2, b4, b1, 0)},
            {"IDN: UN missing", (IntSupplier) () -> QelvoJavaLib.J_DCheckIDN(session, ik, PAN, b2, b2, null, b2, 0)},
            {"ISO 9797-1: key of 15", (IntSupplier) () -> refused(rc ->
                QelvoJavaLib.J_DMAC_ISO9797_1_Met2(2, b15, DES3_112, data, 10, rc))},
            {"ISO 9797-1: message one byte short", (IntSupplier) () -> refused(rc ->
                QelvoJavaLib.J_DMAC_ISO9797_1_Met2(2, b16, DES3_112, data, 11, rc))},
            {"EMV encryption: nonce of 7", (IntSupplier) () -> refused(rc -> QelvoJavaLib.J_DEncryptEMV(session, 1, ik,
                b7, 1, null, null, PAN, b2, 10, data, b8, 0, rc))},
            {"EMV encryption: PSN of 1", (IntSupplier) () -> refused(rc -> QelvoJavaLib.J_DEncryptEMV(session, 1, ik,
                b8, 1, null, null, PAN, b1, 10, data, b8, 0, rc))},
            {"EMV encryption: data one byte short", (IntSupplier) () -> refused(rc -> QelvoJavaLib.J_DEncryptEMV(
                session, 1, ik, b8, 1, null, null, PAN, b2, 11, data, b8, 0, rc))},
            {"EMV encryption: MAC of 7", (IntSupplier) () -> refused(rc -> QelvoJavaLib.J_DEncryptEMV(session, 1, ik,
                b8, 1, null, null, PAN, b2, 10, data, b7, 0, rc))},
            {"EMV encryption: MAC nonce of 7", (IntSupplier) () -> refused(rc -> QelvoJavaLib.J_DEncryptEMV(session, 1,
                ik, b8, 1, "mk", b7, PAN, b2, 10, data, b8, 0, rc))},
            {"scheme request: track of 2", (IntSupplier) () -> refused(rc ->
                QelvoJavaLib.J_DGenerateEMV_CSR(session, 1, ik, b2, b4, b4, b4, 0, rc))},
            {"scheme request: Visa service of 3", (IntSupplier) () -> refused(rc ->
                QelvoJavaLib.J_DGenerateEMV_CSR(session, 1, ik, b3, b3, b4, b4, 0, rc))},
            {"scheme request: issuer of 3", (IntSupplier) () -> refused(rc ->
                QelvoJavaLib.J_DGenerateEMV_CSR(session, 2, ik, b3, b3, b3, b4, 0, rc))},
            {"scheme request: expiry missing", (IntSupplier) () -> refused(rc ->
                QelvoJavaLib.J_DGenerateEMV_CSR(session, 3, ik, b3, b4, b4, null, 0, rc))},
            {"scheme request: Visa hash of 19", (IntSupplier) () -> refused(rc -> QelvoJavaLib.J_DGenerateEMV_CSREx(
                session, 1, ik, b3, b4, b4, b4, new byte[19], 0, rc))},
            {"scheme request: Mastercard hash of 27", (IntSupplier) () -> refused(rc ->
                QelvoJavaLib.J_DGenerateEMV_CSREx(session, 2, ik, b3, b3, b4, b4, new byte[27], 0, rc))},
            {"scheme request: hash missing", (IntSupplier) () -> refused(rc -> QelvoJavaLib.J_DGenerateEMV_CSREx(
                session, 3, ik, b3, b4, b4, b4, null, 0, rc))},
            {"key parts: check value of 2", (IntSupplier) () -> QelvoJavaLib.J_DEFTImportKey(session, "zpk", DES3_112,
                b16, b2, b16, b3, b16, b3, b3, 0)},
            {"key parts: final check value of 2", (IntSupplier) () -> QelvoJavaLib.J_DEFTImportKey(session, "zpk",
                DES3_112, b16, b3, b16, b3, b16, b3, b2, 0)},
            {"export: check value of 2", (IntSupplier) () -> QelvoJavaLib.J_DEFTExportKey(session, 1, "kek", "zpk",
                b16, new int[] {16}, b2, 0)},
            {"export JCB: check value of 7", (IntSupplier) () -> QelvoJavaLib.J_DEFTExportKey(session, 4, "kek", "zpk",
                b16, new int[] {16}, b7, 0)},
            {"export: length missing", (IntSupplier) () -> QelvoJavaLib.J_DEFTExportKey(session, 1, "kek", "zpk", b16,
                null, b3, 0)},
            {"export: block one byte short", (IntSupplier) () -> QelvoJavaLib.J_DEFTExportKey(session, 1, "kek", "zpk",
                b15, new int[] {16}, b3, 0)},
            {"DUKPT: key set of 4", (IntSupplier) () -> refused(rc ->
                QelvoJavaLib.J_DGenerateDUKPT(session, b4, b5, 0, rc))},
            {"DUKPT: device and counter of 4", (IntSupplier) () -> refused(rc ->
                QelvoJavaLib.J_DGenerateDUKPT(session, b5, b4, 0, rc))},
        };
        for (Object[] c : cases) assertEquals(ARGUMENT_FAILURE, ((IntSupplier) c[1]).getAsInt(), (String) c[0]);
        assertEquals(requests, emu.counter("requests"), "nothing reached the HSM");
    }
}
