package br.com.vorrandis.test;

import java.io.BufferedReader;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;

/**
 * One HSM emulator for a test class: started on a free port of the loopback address, its first output line read
 * for the ports, commands sent on its control channel, stopped (and its exit code checked) at the end.
 *
 * <p>The program comes from the system property {@code qelvo.emulator}. Children get the sanitizer settings the
 * test run had before the Java runtime was given its own ({@code QELVO_CHILD_ASAN_OPTIONS}), and no preloaded
 * runtime.
 */
public final class Emulator implements AutoCloseable {
    public static final String HOST = "127.0.0.1";

    private final Process process;
    private final int port;
    private final int controlPort;

    private Emulator(Process process, int port, int controlPort) {
        this.process = process;
        this.port = port;
        this.controlPort = controlPort;
    }

    /** Starts an emulator with the given options after {@code --port 0}. */
    public static Emulator start(String... options) throws IOException {
        List<String> command = new ArrayList<>();
        command.add(System.getProperty("qelvo.emulator", "hsm-emulator"));
        command.addAll(Arrays.asList("--address", HOST, "--port", "0", "--tls-key-type", "ec"));
        command.addAll(Arrays.asList(options));
        ProcessBuilder builder = childProcess(command);
        builder.redirectError(ProcessBuilder.Redirect.INHERIT);
        Process process = builder.start();
        BufferedReader out = new BufferedReader(new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8));
        String banner = out.readLine();
        if (banner == null || !banner.startsWith("port=")) {
            process.destroyForcibly();
            throw new IOException("the emulator did not start: " + banner);
        }
        Map<String, String> fields = new HashMap<>();
        for (String field : banner.trim().split(" ")) {
            int eq = field.indexOf('=');
            if (eq > 0) fields.put(field.substring(0, eq), field.substring(eq + 1));
        }
        return new Emulator(process, Integer.parseInt(fields.get("port")), Integer.parseInt(fields.get("control")));
    }

    /** A process builder for a helper program (the emulator, outside tools) with the children's environment. */
    public static ProcessBuilder childProcess(List<String> command) {
        ProcessBuilder builder = new ProcessBuilder(command);
        Map<String, String> env = builder.environment();
        env.remove("LD_PRELOAD");
        String asan = System.getenv("QELVO_CHILD_ASAN_OPTIONS");
        if (asan != null) {
            if (asan.isEmpty()) env.remove("ASAN_OPTIONS");
            else env.put("ASAN_OPTIONS", asan);
        }
        return builder;
    }

    public int port() { return port; }

    /** One control command; the text after OK. Fails the test on ERR. */
    public String command(String line) throws IOException {
        try (Socket socket = new Socket(HOST, controlPort)) {
            socket.setSoTimeout(30_000);
            OutputStream out = socket.getOutputStream();
            out.write((line + "\n").getBytes(StandardCharsets.UTF_8));
            out.flush();
            BufferedReader in = new BufferedReader(new InputStreamReader(socket.getInputStream(), StandardCharsets.UTF_8));
            String answer = in.readLine();
            if (answer == null || !(answer.equals("OK") || answer.startsWith("OK "))) {
                throw new AssertionError("control command '" + line + "' answered " + answer);
            }
            return answer.length() > 3 ? answer.substring(3) : "";
        }
    }

    public long counter(String name) throws IOException {
        return Long.parseLong(command("counter " + name).trim());
    }

    /** Waits (5 s at most) until the counter equals the value. */
    public void waitCounter(String name, long value) throws IOException {
        command("wait-counter " + name + " " + value + " op=eq timeout=5000");
    }

    /** Percent-encoding of the control channel: every byte outside [A-Za-z0-9._-] as %XX. */
    public static String encode(byte[] bytes) {
        StringBuilder sb = new StringBuilder();
        for (byte b : bytes) {
            int c = b & 0xFF;
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_'
                    || c == '-') {
                sb.append((char) c);
            } else {
                sb.append(String.format("%%%02X", c));
            }
        }
        return sb.toString();
    }

    public static String encode(String text) {
        return encode(text.getBytes(StandardCharsets.UTF_8));
    }

    public static byte[] decode(String text) {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        for (int i = 0; i < text.length(); i++) {
            char c = text.charAt(i);
            if (c == '%' && i + 2 < text.length()) {
                out.write(Integer.parseInt(text.substring(i + 1, i + 3), 16));
                i += 2;
            } else {
                out.write(c);
            }
        }
        return out.toByteArray();
    }

    public static String hex(byte[] bytes) {
        StringBuilder sb = new StringBuilder();
        for (byte b : bytes) sb.append(String.format("%02X", b & 0xFF));
        return sb.toString();
    }

    /** Stops the emulator; an emulator that died or ends with another code than 0 fails the test. */
    @Override
    public void close() throws IOException {
        if (!process.isAlive()) {
            throw new AssertionError("the emulator ended early with code " + process.exitValue());
        }
        process.destroy();
        try {
            if (!process.waitFor(10, TimeUnit.SECONDS)) {
                process.destroyForcibly();
                process.waitFor();
                throw new AssertionError("the emulator did not stop within 10 s");
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            process.destroyForcibly();
        }
        if (process.exitValue() != 0) {
            throw new AssertionError("the emulator ended with code " + process.exitValue());
        }
    }
}
