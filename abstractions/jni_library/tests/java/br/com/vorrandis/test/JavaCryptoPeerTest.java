package br.com.vorrandis.test;

import static br.com.vorrandis.test.Hsm.*;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import br.com.vorrandis.QelvoJavaLib;
import java.io.ByteArrayInputStream;
import java.io.FileInputStream;
import java.io.InputStream;
import java.math.BigInteger;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.KeyFactory;
import java.security.KeyPair;
import java.security.KeyPairGenerator;
import java.security.KeyStore;
import java.security.MessageDigest;
import java.security.PublicKey;
import java.security.Signature;
import java.security.cert.X509Certificate;
import java.security.interfaces.ECPublicKey;
import java.security.interfaces.RSAPrivateCrtKey;
import java.security.spec.ECFieldFp;
import java.security.spec.ECGenParameterSpec;
import java.security.spec.ECParameterSpec;
import java.security.spec.PKCS8EncodedKeySpec;
import java.security.spec.X509EncodedKeySpec;
import java.util.Arrays;
import java.util.List;
import java.util.Random;
import javax.crypto.Cipher;
import javax.crypto.KeyAgreement;
import javax.crypto.Mac;
import javax.crypto.spec.IvParameterSpec;
import javax.crypto.spec.SecretKeySpec;
import javax.xml.crypto.dsig.XMLSignature;
import javax.xml.crypto.dsig.XMLSignatureFactory;
import javax.xml.crypto.dsig.dom.DOMValidateContext;
import javax.xml.crypto.KeySelector;
import javax.xml.parsers.DocumentBuilderFactory;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestInstance;
import org.w3c.dom.Document;
import org.w3c.dom.NodeList;

/** What the bridge produces, checked by Java's own providers: signatures, ciphers, digests, MACs, PKCS #12, XML DSig. */
@TestInstance(TestInstance.Lifecycle.PER_CLASS)
class JavaCryptoPeerTest {
    private static final char[] P12_PASSWORD = "p12-pass".toCharArray();

    private Emulator emu;
    private byte[] session;
    private RSAPrivateCrtKey p12Key;
    private X509Certificate p12Cert;

    private Path dir;

    @BeforeAll
    void start() throws Exception {
        emu = Emulator.start("--user", "alice:secret");
        assertEquals(OK, QelvoJavaLib.J_DInitialize(0));
        session = open(emu, "alice", "secret");
        dir = Files.createTempDirectory("bridge-p12");

        // A key and its certificate made by keytool, brought into the HSM as "p12key" and "p12cert".
        Path p12 = dir.resolve("made-by-keytool.p12");
        Process keytool = Emulator.childProcess(List.of(System.getProperty("java.home") + "/bin/keytool",
                "-genkeypair", "-alias", "signer", "-keyalg", "RSA", "-keysize", "2048", "-sigalg", "SHA256withRSA",
                "-dname", "CN=Bridge Signer,O=Test", "-validity", "30", "-storetype", "PKCS12", "-keystore",
                p12.toString(), "-storepass", new String(P12_PASSWORD), "-keypass", new String(P12_PASSWORD)))
                .redirectErrorStream(true).start();
        String output = new String(keytool.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertEquals(0, keytool.waitFor(), output);
        KeyStore store = KeyStore.getInstance("PKCS12");
        try (InputStream in = new FileInputStream(p12.toFile())) {
            store.load(in, P12_PASSWORD);
        }
        p12Key = (RSAPrivateCrtKey) store.getKey("signer", P12_PASSWORD);
        p12Cert = (X509Certificate) store.getCertificate("signer");
        assertEquals(OK, QelvoJavaLib.J_DImportPKCS12(session, p12.toString(), new String(P12_PASSWORD), "p12key",
                EXPORTABLE, "p12cert"));
        Files.delete(p12);
        Files.delete(dir);
    }

    @AfterAll
    void stop() throws Exception {
        close(session);
        QelvoJavaLib.J_DFinalize();
        emu.close();
    }

    private static byte[] ok(byte[] value, int[] rc) {
        assertEquals(OK, rc[0]);
        assertNotNull(value);
        return value;
    }

    private byte[] newHash(int alg, byte[] key) {
        byte[] hash = handle();
        assertEquals(OK, QelvoJavaLib.J_DCreateHash(session, alg, key, 0, hash));
        return hash;
    }

    private PublicKey publicKeyOf(byte[] key, String family) throws Exception {
        int[] rc = rc();
        byte[] spki = ok(QelvoJavaLib.J_DExportKey(key, null, PUBLICKEY_BLOB_X509, 0, rc), rc);
        return KeyFactory.getInstance(family).generatePublic(new X509EncodedKeySpec(spki));
    }

    @Test
    void signaturesOfHsmKeysVerifyWithJavasSignature() throws Exception {
        byte[] message = "pay 10 to bob".getBytes(StandardCharsets.UTF_8);
        Object[][] families = {{RSA_2048, "RSA", "SHA256withRSA"}, {P256, "EC", "SHA256withECDSA"}};
        for (Object[] f : families) {
            byte[] key = generate(session, "signer" + f[0], (Integer) f[0], EXPORTABLE);
            byte[] hash = newHash(SHA256, null);
            assertEquals(OK, QelvoJavaLib.J_DHashData(hash, message, message.length, 0));
            int[] rc = rc();
            byte[] signature = ok(QelvoJavaLib.J_DSignHash(hash, key, 0, rc), rc);
            assertEquals(OK, QelvoJavaLib.J_DDestroyHash(hash));

            Signature verifier = Signature.getInstance((String) f[2]);
            verifier.initVerify(publicKeyOf(key, (String) f[1]));
            verifier.update(message);
            assertTrue(verifier.verify(signature), (String) f[2]);

            // The library's own check agrees, and refuses a changed message.
            byte[] check = newHash(SHA256, null);
            byte[] changed = message.clone();
            changed[0] ^= 1;
            assertEquals(OK, QelvoJavaLib.J_DHashData(check, changed, changed.length, 0));
            assertNotEquals(OK, QelvoJavaLib.J_DVerifySignature(check, signature, signature.length, key, 0));
            QelvoJavaLib.J_DDestroyHash(check);
            assertEquals(OK, QelvoJavaLib.J_DDestroyKey(key, 0));
        }
    }

    /** Encrypts with both J_DEncrypt forms and decrypts, against Java's cipher with the same key and IV. */
    private void checkCipher(byte[] key, String transformation, byte[] raw, int block) throws Exception {
        String family = transformation.substring(0, transformation.indexOf('/'));
        byte[] iv = new byte[block];
        new Random(7).nextBytes(iv);
        assertEquals(OK, QelvoJavaLib.J_DSetKeyParam(key, DKP_IV, iv, iv.length, 0, 0, 0, 0));
        byte[] message = new byte[45];
        new Random(9).nextBytes(message);
        Cipher java = Cipher.getInstance(transformation);
        java.init(Cipher.ENCRYPT_MODE, new SecretKeySpec(raw, family), new IvParameterSpec(iv));
        byte[] expected = java.doFinal(message);

        // In place, with room for the padding.
        byte[] buffer = Arrays.copyOf(message, 64);
        int[] len = {message.length};
        assertEquals(OK, QelvoJavaLib.J_DEncrypt(key, null, 1, 0, buffer, buffer.length, len));
        assertArrayEquals(expected, Arrays.copyOf(buffer, len[0]), transformation + " in place");

        // Into new arrays from an offset: a first piece of whole blocks (exactly its length back), then the rest.
        byte[] framed = new byte[message.length + 10];
        System.arraycopy(message, 0, framed, 5, message.length);
        int[] rc = rc();
        byte[] first = ok(QelvoJavaLib.J_DEncrypt(key, null, 0, 0, framed, 5, 2 * block, rc), rc);
        assertEquals(2 * block, first.length);
        byte[] rest = ok(QelvoJavaLib.J_DEncrypt(key, null, 1, 0, framed, 5 + 2 * block, message.length - 2 * block,
                rc), rc);
        assertArrayEquals(expected, concat(first, rest), transformation + " in pieces");

        int[] back = {expected.length};
        byte[] plain = expected.clone();
        assertEquals(OK, QelvoJavaLib.J_DDecrypt(key, null, 1, 0, plain, back));
        assertArrayEquals(message, Arrays.copyOf(plain, back[0]), transformation + " decrypted");
    }

    private static byte[] concat(byte[] a, byte[] b) {
        byte[] out = Arrays.copyOf(a, a.length + b.length);
        System.arraycopy(b, 0, out, a.length, b.length);
        return out;
    }

    @Test
    void aesAndTripleDesEqualJavasCipher() throws Exception {
        byte[] aes = generate(session, "aes", AES_128, EXPORTABLE);
        int[] rc = rc();
        byte[] aesRaw = ok(QelvoJavaLib.J_DExportKey(aes, null, PLAINTEXTKEY_BLOB, 0, rc), rc);
        assertEquals(16, aesRaw.length);
        checkCipher(aes, "AES/CBC/PKCS5Padding", aesRaw, 16);

        // A three-key 3DES key of known bytes (each with odd parity, as the library would give it).
        byte[] desRaw = new byte[24];
        for (int i = 0; i < desRaw.length; i++) {
            int b = (i * 37 + 11) & 0xFE;
            desRaw[i] = (byte) (Integer.bitCount(b) % 2 == 0 ? b | 1 : b);
        }
        byte[] des = handle();
        assertEquals(OK, QelvoJavaLib.J_DImportKey(session, "des3", null, PLAINTEXTKEY_BLOB, DES3_168, EXPORTABLE,
                desRaw, desRaw.length, des));
        checkCipher(des, "DESede/CBC/PKCS5Padding", desRaw, 8);
    }

    @Test
    void hashesAndHmacEqualJavasDigestAndMac() throws Exception {
        byte[] data = new byte[5000];
        new Random(3).nextBytes(data);
        byte[] hash = newHash(SHA256, null);
        // Both forms: the first 1000 bytes, then the rest from an offset.
        assertEquals(OK, QelvoJavaLib.J_DHashData(hash, data, 1000, 0));
        assertEquals(OK, QelvoJavaLib.J_DHashData(hash, data, 1000, 4000, 0));
        int[] rc = rc();
        byte[] value = ok(QelvoJavaLib.J_DGetHashParam(hash, DHP_HASH_VALUE, 0, rc), rc);
        assertArrayEquals(MessageDigest.getInstance("SHA-256").digest(data), value);
        QelvoJavaLib.J_DDestroyHash(hash);

        byte[] hmacKey = generate(session, "mac", HMAC_SHA256, EXPORTABLE);
        byte[] raw = ok(QelvoJavaLib.J_DExportKey(hmacKey, null, PLAINTEXTKEY_BLOB, 0, rc), rc);
        byte[] mac = newHash(HMAC_SHA256, hmacKey);
        assertEquals(OK, QelvoJavaLib.J_DHashData(mac, data, 0, data.length, 0));
        byte[] tag = ok(QelvoJavaLib.J_DGetHashParam(mac, DHP_HASH_VALUE, 0, rc), rc);
        Mac java = Mac.getInstance("HmacSHA256");
        java.init(new SecretKeySpec(raw, "HmacSHA256"));
        assertArrayEquals(java.doFinal(data), tag);
        QelvoJavaLib.J_DDestroyHash(mac);
    }

    @Test
    void pkcs12AndPkcs8ExportsOpenInJava() throws Exception {
        int[] rc = rc();
        byte[] file = ok(QelvoJavaLib.J_DExportPKCS12(session, "new-pass", "p12key", "p12cert", null, 0, rc), rc);
        KeyStore store = KeyStore.getInstance("PKCS12");
        store.load(new ByteArrayInputStream(file), "new-pass".toCharArray());
        String alias = store.aliases().nextElement();
        RSAPrivateCrtKey key = (RSAPrivateCrtKey) store.getKey(alias, "new-pass".toCharArray());
        assertEquals(p12Key.getModulus(), key.getModulus());
        assertEquals(p12Key.getPrivateExponent(), key.getPrivateExponent());
        assertEquals(p12Cert, store.getCertificate(alias));

        byte[] pkcs8 = ok(QelvoJavaLib.J_DPKCS8ExportKey(session, "p12key", null, rc), rc);
        RSAPrivateCrtKey plain = (RSAPrivateCrtKey) KeyFactory.getInstance("RSA")
                .generatePrivate(new PKCS8EncodedKeySpec(pkcs8));
        assertEquals(p12Key.getPrivateExponent(), plain.getPrivateExponent());
    }

    @Test
    void signedXmlValidatesWithJavasXmlSignature() throws Exception {
        byte[] key = handle();
        assertEquals(OK, QelvoJavaLib.J_DGetUserKey(session, "p12key", 0, key));
        byte[] hash = newHash(SHA256, null);
        byte[] doc = "<order id=\"o1\"><item>bridge</item><amount>10</amount></order>".getBytes(StandardCharsets.UTF_8);
        int[] signedLen = {0};
        int[] rc = rc();
        byte[] signed = ok(QelvoJavaLib.J_DSignXml(key, hash, "p12cert", doc.length, doc, signedLen, 0, null, rc), rc);
        assertEquals(signed.length, signedLen[0]);
        assertTrue(validates(signed));

        String tampered = new String(signed, StandardCharsets.UTF_8).replace("<amount>10<", "<amount>99<");
        assertFalse(validates(tampered.getBytes(StandardCharsets.UTF_8)));
        // The HSM's own check, with the certificate object as the trusted one.
        assertEquals(OK, QelvoJavaLib.J_DVerifySignedXml(session, "p12cert", signed.length, signed, 0, null));
        byte[] changed = tampered.getBytes(StandardCharsets.UTF_8);
        assertEquals(5031, QelvoJavaLib.J_DVerifySignedXmlEx(session, "p12cert", changed.length, changed, 0, null,
                null));
        QelvoJavaLib.J_DDestroyHash(hash);
        QelvoJavaLib.J_DDestroyKey(key, 0);
    }

    /** Java's XML DSig, with the key of the certificate the document must carry. */
    private boolean validates(byte[] xml) throws Exception {
        DocumentBuilderFactory factory = DocumentBuilderFactory.newInstance();
        factory.setNamespaceAware(true);
        Document document = factory.newDocumentBuilder().parse(new ByteArrayInputStream(xml));
        NodeList signatures = document.getElementsByTagNameNS(XMLSignature.XMLNS, "Signature");
        assertEquals(1, signatures.getLength());
        NodeList carried = document.getElementsByTagNameNS(XMLSignature.XMLNS, "X509Certificate");
        byte[] der = java.util.Base64.getMimeDecoder().decode(carried.item(0).getTextContent());
        assertArrayEquals(p12Cert.getEncoded(), der, "the signature carries the certificate object");
        DOMValidateContext context =
                new DOMValidateContext(KeySelector.singletonKeySelector(p12Cert.getPublicKey()), signatures.item(0));
        XMLSignature signature = XMLSignatureFactory.getInstance("DOM").unmarshalXMLSignature(context);
        return signature.validate(context);
    }

    @Test
    void ecdhAndEcInformationAgreeWithJava() throws Exception {
        byte[] hsmKey = generate(session, "ecdh", P256, EXPORTABLE);
        ECPublicKey hsmPublic = (ECPublicKey) publicKeyOf(hsmKey, "EC");
        KeyPairGenerator generator = KeyPairGenerator.getInstance("EC");
        generator.initialize(new ECGenParameterSpec("secp256r1"));
        KeyPair java = generator.generateKeyPair();
        byte[] javaSpki = java.getPublic().getEncoded();

        KeyAgreement agreement = KeyAgreement.getInstance("ECDH");
        agreement.init(java.getPrivate());
        agreement.doPhase(hsmPublic, true);
        byte[] z = agreement.generateSecret();

        byte[] out = new byte[128];
        int[] outLen = {out.length};
        assertEquals(OK, QelvoJavaLib.J_DGenEcdhKey(session, 1, "ecdh", javaSpki, javaSpki.length, out, outLen, 0));
        assertArrayEquals(z, Arrays.copyOf(out, outLen[0]), "raw shared secret");

        // ANSI X9.63 with SHA-256: SHA-256(Z || counter 1 || SharedInfo).
        byte[] info = "bridge".getBytes(StandardCharsets.US_ASCII);
        int[] rc = rc();
        byte[] derived = ok(QelvoJavaLib.J_DGenEcdhKeyX963(session, 2, "ecdh", null, 0, 0, javaSpki, info, 0, rc), rc);
        MessageDigest sha = MessageDigest.getInstance("SHA-256");
        sha.update(z);
        sha.update(ByteBuffer.allocate(4).putInt(1).array());
        assertArrayEquals(sha.digest(info), derived);
        // With a target name the result stays in the HSM.
        rc[0] = UNTOUCHED;
        assertNull(QelvoJavaLib.J_DGenEcdhKeyX963(session, 2, "ecdh", "derived-aes", AES_256, EXPORTABLE, javaSpki,
                info, 0, rc));
        assertEquals(OK, rc[0]);
        byte[] stored = handle();
        assertEquals(OK, QelvoJavaLib.J_DGetUserKey(session, "derived-aes", 0, stored));
        assertArrayEquals(derived, ok(QelvoJavaLib.J_DExportKey(stored, null, PLAINTEXTKEY_BLOB, 0, rc), rc));

        // The curve's numbers and the public point, as hex texts, equal Java's.
        byte[] spki = hsmPublic.getEncoded();
        int[] field = {-1};
        String[] texts = QelvoJavaLib.J_DECPublicKey2Info(spki, spki.length, 0, field, 2, 0, rc);
        assertEquals(OK, rc[0]);
        assertEquals(1, field[0], "prime field");
        ECParameterSpec curve = hsmPublic.getParams();
        BigInteger[] expected = {curve.getCurve().getA(), curve.getCurve().getB(), BigInteger.valueOf(curve.getCofactor()),
            curve.getOrder(), ((ECFieldFp) curve.getCurve().getField()).getP(), curve.getGenerator().getAffineX(),
            curve.getGenerator().getAffineY(), hsmPublic.getW().getAffineX(), hsmPublic.getW().getAffineY()};
        assertEquals(expected.length, texts.length);
        for (int i = 0; i < expected.length; i++) assertEquals(expected[i], new BigInteger(texts[i], 16), "field " + i);

        // The private key's record: the same curve, in the same order, and its private value.
        byte[] privateDer = ok(QelvoJavaLib.J_DExportKey(hsmKey, null, PRIVATEKEY_BLOB, 0, rc), rc);
        String[] privateTexts = QelvoJavaLib.J_DECPrivateKey2Info(privateDer, privateDer.length, 0, field, 2, 0, rc);
        assertEquals(OK, rc[0]);
        assertEquals(8, privateTexts.length);
        assertArrayEquals(Arrays.copyOf(texts, 7), Arrays.copyOf(privateTexts, 7));
        assertTrue(new BigInteger(privateTexts[7], 16).signum() > 0);

        int[] alg = {0};
        assertEquals(OK, QelvoJavaLib.J_DECPubKeyDER2AlgId(spki, spki.length, alg, 0));
        assertEquals(P256, alg[0]);
        byte[] oid = {0x06, 0x08, 0x2A, (byte) 0x86, 0x48, (byte) 0xCE, 0x3D, 0x03, 0x01, 0x07};
        alg[0] = 0;
        assertEquals(OK, QelvoJavaLib.J_DECParam2AlgId(oid, oid.length, alg, 0));
        assertEquals(P256, alg[0]);
    }

    @Test
    void keyMaterialAndRandomBytes() {
        int[] rc = rc();
        assertEquals(32, ok(QelvoJavaLib.J_DGenerateKeyMaterial(session, AES_256, 0, rc), rc).length);
        byte[] random = new byte[3000];
        assertEquals(OK, QelvoJavaLib.J_GetRandom(session, random, 2500));
        assertTrue(isZero(Arrays.copyOfRange(random, 2500, 3000)), "only data_len bytes are written");
        assertFalse(isZero(Arrays.copyOf(random, 2500)));
    }
}
