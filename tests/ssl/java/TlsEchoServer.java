// SPDX-License-Identifier: Apache-2.0
// A TLS 1.2 server of Java's own TLS implementation (JSSE) for the interoperation tests:
//   java -cp DIR TlsEchoServer PORT CERT_PEM KEY_PKCS8_DER [CLIENT_CA_PEM]
// (TLS 1.3 instead when the environment variable TESSRA_JAVA_PROTOCOL is "TLSv1.3").
// listens on 127.0.0.1:PORT with the certificate chain of CERT_PEM and its unencrypted PKCS#8
// key, and serves connections one after another: after each handshake it prints one line
//   session <id in hex> <protocol> <cipher suite>
// With CLIENT_CA_PEM it requires a client certificate that verifies up to that CA, and prints
//   client <subject, RFC 2253> chain <number of certificates the client sent>
// after it. Then it echoes every line it reads until the client closes. Probes and failed handshakes are
// reported ("failed: ...") and the next connection is served. It runs until it is killed.
import java.io.BufferedReader;
import java.io.FileInputStream;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.net.InetAddress;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.security.KeyFactory;
import java.security.KeyStore;
import java.security.PrivateKey;
import java.security.cert.Certificate;
import java.security.cert.CertificateFactory;
import java.security.cert.X509Certificate;
import java.security.spec.PKCS8EncodedKeySpec;
import java.util.Collection;
import javax.net.ssl.KeyManagerFactory;
import javax.net.ssl.SSLContext;
import javax.net.ssl.SSLServerSocket;
import javax.net.ssl.SSLSession;
import javax.net.ssl.SSLSocket;
import javax.net.ssl.TrustManagerFactory;

public final class TlsEchoServer {
  private TlsEchoServer() {}

  public static void main(String[] args) throws Exception {
    if (args.length != 3 && args.length != 4) {
      System.err.println("usage: TlsEchoServer PORT CERT_PEM KEY_PKCS8_DER [CLIENT_CA_PEM]");
      System.exit(2);
    }
    final int port = Integer.parseInt(args[0]);
    final Collection<? extends Certificate> chain;
    try (FileInputStream in = new FileInputStream(args[1])) {
      chain = CertificateFactory.getInstance("X.509").generateCertificates(in);
    }
    final byte[] der = Files.readAllBytes(Paths.get(args[2]));
    final PrivateKey key = KeyFactory.getInstance("RSA").generatePrivate(new PKCS8EncodedKeySpec(der));

    final char[] password = "in-memory".toCharArray();
    final KeyStore store = KeyStore.getInstance("PKCS12");
    store.load(null, null);
    store.setKeyEntry("server", key, password, chain.toArray(new Certificate[0]));
    final KeyManagerFactory keys = KeyManagerFactory.getInstance(KeyManagerFactory.getDefaultAlgorithm());
    keys.init(store, password);
    TrustManagerFactory trust = null;
    if (args.length == 4) {
      final KeyStore anchors = KeyStore.getInstance("PKCS12");
      anchors.load(null, null);
      try (FileInputStream in = new FileInputStream(args[3])) {
        anchors.setCertificateEntry("client-ca",
            CertificateFactory.getInstance("X.509").generateCertificate(in));
      }
      trust = TrustManagerFactory.getInstance(TrustManagerFactory.getDefaultAlgorithm());
      trust.init(anchors);
    }
    final String protocol =
        "TLSv1.3".equals(System.getenv("TESSRA_JAVA_PROTOCOL")) ? "TLSv1.3" : "TLSv1.2";
    final SSLContext context = SSLContext.getInstance(protocol);
    context.init(keys.getKeyManagers(), trust == null ? null : trust.getTrustManagers(), null);

    try (SSLServerSocket listener = (SSLServerSocket) context.getServerSocketFactory()
             .createServerSocket(port, 8, InetAddress.getByName("127.0.0.1"))) {
      listener.setEnabledProtocols(new String[] {protocol});
      listener.setNeedClientAuth(trust != null);
      System.out.println("listening on 127.0.0.1:" + port);
      System.out.flush();
      for (;;) {
        try (SSLSocket socket = (SSLSocket) listener.accept()) {
          serve(socket);
        } catch (Exception e) {
          System.out.println("failed: " + e);
          System.out.flush();
        }
      }
    }
  }

  private static void serve(SSLSocket socket) throws Exception {
    socket.startHandshake();
    final SSLSession session = socket.getSession();
    final StringBuilder id = new StringBuilder();
    for (byte b : session.getId()) id.append(String.format("%02x", b & 0xff));
    System.out.println("session " + id + " " + session.getProtocol() + " " + session.getCipherSuite());
    if (socket.getNeedClientAuth()) {
      final Certificate[] sent = session.getPeerCertificates();
      System.out.println("client " + ((X509Certificate) sent[0]).getSubjectX500Principal().getName()
          + " chain " + sent.length);
    }
    System.out.flush();
    final BufferedReader lines = new BufferedReader(
        new InputStreamReader(socket.getInputStream(), StandardCharsets.UTF_8));
    final OutputStream out = socket.getOutputStream();
    for (String line; (line = lines.readLine()) != null;) {
      out.write((line + "\n").getBytes(StandardCharsets.UTF_8));
      out.flush();
    }
  }
}
