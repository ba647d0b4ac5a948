// A Java application of the provider through SunPKCS11: it opens the token as a key store with the PIN,
// signs with SHA256withRSA under the alias the HSM's certificate gives, and verifies the signature with
// the certificate's public key through Java's own RSA. It also writes the jar that jarsigner signs next
// and a trust store holding the certificate, for `jarsigner -verify -strict`.
//
//   java ProviderSigns.java CONFIG PIN JAR TRUSTSTORE
import java.io.FileOutputStream;
import java.nio.charset.StandardCharsets;
import java.security.KeyStore;
import java.security.PrivateKey;
import java.security.Provider;
import java.security.Security;
import java.security.Signature;
import java.security.cert.X509Certificate;
import java.util.Collections;
import java.util.jar.Attributes;
import java.util.jar.JarEntry;
import java.util.jar.JarOutputStream;
import java.util.jar.Manifest;

public class ProviderSigns {
  public static void main(String[] args) throws Exception {
    Provider p11 = Security.getProvider("SunPKCS11").configure(args[0]);
    Security.addProvider(p11);
    KeyStore token = KeyStore.getInstance("PKCS11", p11);
    token.load(null, args[1].toCharArray());
    for (String alias : Collections.list(token.aliases())) {
      System.out.println("alias " + alias + " key=" + token.isKeyEntry(alias));
    }
    String alias = "K_cer";
    PrivateKey key = (PrivateKey) token.getKey(alias, null);
    X509Certificate cert = (X509Certificate) token.getCertificate(alias);
    System.out.println("subject " + cert.getSubjectX500Principal().getName());

    byte[] data = "signed through the provider".getBytes(StandardCharsets.UTF_8);
    Signature signer = Signature.getInstance("SHA256withRSA", p11);
    signer.initSign(key);
    signer.update(data);
    byte[] signature = signer.sign();
    Signature verifier = Signature.getInstance("SHA256withRSA", "SunRsaSign");
    verifier.initVerify(cert.getPublicKey());
    verifier.update(data);
    boolean good = verifier.verify(signature);
    verifier.initVerify(cert.getPublicKey());
    verifier.update("something else".getBytes(StandardCharsets.UTF_8));
    boolean other = verifier.verify(signature);
    System.out.println("verified " + good + " other " + other + " length " + signature.length);

    Manifest manifest = new Manifest();
    manifest.getMainAttributes().put(Attributes.Name.MANIFEST_VERSION, "1.0");
    try (JarOutputStream jar = new JarOutputStream(new FileOutputStream(args[2]), manifest)) {
      jar.putNextEntry(new JarEntry("greeting.txt"));
      jar.write("hello from the HSM\n".getBytes(StandardCharsets.UTF_8));
      jar.closeEntry();
    }
    KeyStore trust = KeyStore.getInstance("PKCS12");
    trust.load(null, null);
    trust.setCertificateEntry("k", cert);
    try (FileOutputStream out = new FileOutputStream(args[3])) {
      trust.store(out, "trustpw".toCharArray());
    }
  }
}
