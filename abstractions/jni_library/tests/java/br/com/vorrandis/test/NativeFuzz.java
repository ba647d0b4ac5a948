package br.com.vorrandis.test;

import static br.com.vorrandis.test.Hsm.*;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import br.com.vorrandis.QelvoJavaLib;
import java.io.IOException;
import java.io.UncheckedIOException;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.lang.reflect.Parameter;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Comparator;
import java.util.List;
import java.util.Random;
import java.util.Set;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;

/**
 * Every native of the bridge called with what a careless or hostile Java caller can pass: nulls, empty and short
 * arrays, lengths far beyond their arrays, every single flag bit and random values, next to live sessions, keys
 * and hashes of the emulator so that calls also get past the argument checks. The run is under -Xcheck:jni (and
 * the sanitizers in sanitizer builds): a crash, a sanitizer report or a JNI warning is the finding.
 *
 * <p>Handles are the library's pointers, so a forged one crashes any caller by design: a parameter that carries a
 * handle (by its name) gets only null, a short array, a zero handle or a copy of a live handle of its kind, and the
 * natives that release a handle get handles made for that one call. Settings from the environment:
 * QELVO_FUZZ_SEED (default 1) and QELVO_FUZZ_SECONDS (default 30, shared by all natives).
 */
class NativeFuzz {
    private static final String USER = "fuzzer";
    private static final String PASSWORD = "fuzz-pw-0001";

    // Parameters whose bytes are a handle, by kind.
    private static final Set<String> SESSION_PARAMS = Set.of("session");
    private static final Set<String> KEY_PARAMS = Set.of("key", "kek");
    private static final Set<String> HASH_PARAMS = Set.of("hash", "new_hash");
    private static final Set<String> CONTEXT_PARAMS = Set.of("ctx");
    // Natives that release the handle they are given.
    private static final Set<String> RELEASING = Set.of("J_DCloseSession", "J_DDestroyKey", "J_DDestroyHash",
            "J_DSPBEncodeEnd", "J_DSPBDecodeEnd");
    // Left out: J_DFinalize ends the library for every other call. The session parameter of J_DSetKeyParam
    // (14) takes a session handle in its data array, which the driver cannot tell from other data.
    private static final Set<String> LEFT_OUT = Set.of("J_DFinalize");
    private static final int DKP_SESSION = 14;

    // Small values, the sizes of the library's records (80, 90, 131, 141, 160 ...), and huge or negative lengths.
    private static final int[] INTS = {0, 1, 2, 3, 4, 5, 7, 8, 9, 12, 16, 17, 24, 32, 33, 40, 48, 50, 64, 80, 84, 90,
        100, 127, 128, 131, 141, 149, 160, 255, 256, 1000, 1024, 2048, 4096, 65535, 65536, 0x7FFFFFFE, 0x7FFFFFFF,
        0x80000000, 0xFFFFFFFF, -2, -100};
    private static final String[] TEXTS = {"", "k", "aes", "rsa", "ec", "fuzzobj", "12345678", "4111111111111111",
        "0123", "a/b", "é€ü", "a\u0000b", "x".repeat(49), "y".repeat(50), "z".repeat(300), "-----BEGIN"};

    private final Random random;
    private final Path scratch;
    private Emulator emu;
    private byte[] session;
    private final List<byte[]> keys = new ArrayList<>();
    private byte[] hash;

    NativeFuzz() {
        long seed = Long.parseLong(System.getenv().getOrDefault("QELVO_FUZZ_SEED", "1"));
        random = new Random(seed == 0 ? System.nanoTime() : seed);
        try {
            scratch = Files.createTempDirectory("native-fuzz");
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    @Test
    void everyNativeSurvivesWhatACallerCanPass() throws Exception {
        long seconds = Long.parseLong(System.getenv().getOrDefault("QELVO_FUZZ_SECONDS", "30"));
        List<Method> natives = new ArrayList<>();
        for (Method m : QelvoJavaLib.class.getDeclaredMethods()) {
            if (Modifier.isNative(m.getModifiers()) && !LEFT_OUT.contains(m.getName())) natives.add(m);
        }
        natives.sort(Comparator.comparing(Method::toString));
        assertTrue(natives.size() > 100, "the natives are found");
        // The handle rules go by parameter name: the class is compiled with its names (javac -parameters).
        assertTrue(natives.stream().anyMatch(
                m -> Arrays.stream(m.getParameters()).anyMatch(p -> p.getName().equals("session"))),
                "parameter names are compiled in");
        long calls = 0;
        try (Emulator started = Emulator.start("--user", USER + ":" + PASSWORD)) {
            emu = started;
            assertEquals(OK, QelvoJavaLib.J_DInitialize(0));
            final long budgetNanos = seconds * 1_000_000_000L / natives.size();
            for (Method m : natives) {
                startRound();
                long end = System.nanoTime() + budgetNanos;
                for (int[] bits : flagSweep(m)) {
                    call(m, bits);
                    calls++;
                }
                for (int i = 0; i < 1000 && (i < 8 || System.nanoTime() < end); i++) {
                    call(m, null);
                    calls++;
                }
                endRound();
            }
            QelvoJavaLib.J_DFinalize();
        } finally {
            try (Stream<Path> files = Files.walk(scratch)) {
                files.sorted(Comparator.reverseOrder()).forEach(f -> f.toFile().delete());
            }
        }
        System.out.println("native fuzz: " + calls + " calls over " + natives.size() + " natives");
    }

    // ---- Rounds: a fresh session, keys and a hash for each native ------------------------------------------

    private void startRound() throws Exception {
        // Whatever an earlier round changed of the user (its password, a block) is undone.
        emu.command("user-set " + USER + " password=" + PASSWORD + " blocked=0 must-change=0 failures=0");
        session = handle();
        assertEquals(OK, QelvoJavaLib.J_DOpenSession(session, emu.port(), USER, PASSWORD, Emulator.HOST, 0));
        keys.clear();
        keys.add(namedKey("aes", AES_256));
        keys.add(namedKey("rsa", RSA_2048));
        keys.add(namedKey("ec", P256));
        hash = handle();
        QelvoJavaLib.J_DCreateHash(session, SHA256, null, 0, hash);
    }

    private void endRound() {
        for (byte[] k : keys) QelvoJavaLib.J_DDestroyKey(k, 0);
        QelvoJavaLib.J_DDestroyHash(hash);
        QelvoJavaLib.J_DCloseSession(session, CLOSE_PHYSICALLY);
    }

    /** A handle of the named key, made first when a call of an earlier round removed it. */
    private byte[] namedKey(String name, int alg) {
        byte[] key = handle();
        if (QelvoJavaLib.J_DGetUserKey(session, name, 0, key) != OK) {
            QelvoJavaLib.J_DGenerateKey(session, name, alg, EXPORTABLE, key);
        }
        return key;
    }

    // ---- Calls -------------------------------------------------------------------------------------------

    /** Every single bit of each flag-like int parameter, the others plain: {index, bit} pairs. */
    private static List<int[]> flagSweep(Method m) {
        List<int[]> sweep = new ArrayList<>();
        Parameter[] params = m.getParameters();
        for (int i = 0; i < params.length; i++) {
            String name = params[i].getName();
            if (params[i].getType() == int.class && (name.contains("flag") || name.equals("param")
                    || name.equals("op") || name.contains("mode") || name.contains("type"))) {
                for (int bit = 0; bit < 32; bit++) sweep.add(new int[] {i, bit});
            }
        }
        return sweep;
    }

    /**
     * One call. Half the calls (and every call of the sweep) are plain but for one argument, so that they get as
     * far into the library as a careful caller's would: live handles, texts, arrays with the lengths that
     * describe them, zero flags. The others are hostile in every argument.
     */
    private void call(Method m, int[] sweep) throws Exception {
        Parameter[] params = m.getParameters();
        Object[] args = new Object[params.length];
        List<byte[]> made = new ArrayList<>();
        final boolean plain = sweep != null || random.nextBoolean();
        final int odd = sweep != null ? sweep[0] : params.length == 0 ? -1 : random.nextInt(params.length);
        for (int i = 0; i < params.length; i++) {
            if (sweep != null && i == sweep[0]) {
                args[i] = 1 << sweep[1];
            } else if (plain && i != odd) {
                args[i] = plainArgument(m, params, i, args, made);
            } else {
                args[i] = argument(m, params[i], made);
            }
        }
        if (m.getName().equals("J_DSetKeyParam") && (int) args[1] == DKP_SESSION) args[1] = DKP_IV;
        try {
            m.invoke(null, args);
        } catch (InvocationTargetException e) {
            throw new AssertionError(m.getName() + " threw with " + Arrays.deepToString(args), e.getCause());
        } finally {
            // Handles made for a releasing native that it did not release go here.
            for (byte[] h : made) release(m.getName(), h);
        }
    }

    private Object plainArgument(Method m, Parameter[] params, int i, Object[] before, List<byte[]> made)
            throws Exception {
        Class<?> type = params[i].getType();
        String name = params[i].getName();
        // The length of the array just before, when this parameter describes one.
        Integer length = i > 0 && before[i - 1] instanceof byte[] ? ((byte[]) before[i - 1]).length : null;
        if (type == int.class) {
            if (name.contains("len")) return length != null ? length : 256;
            if (name.contains("flag") || name.contains("reserved")) return 0;
            return random.nextInt(4) == 0 ? INTS[random.nextInt(INTS.length)] : random.nextInt(5);
        }
        if (type == long.class) return 0L;
        if (type == String.class) {
            if (name.equals("host")) return Emulator.HOST;
            String text = TEXTS[random.nextInt(8)];
            return name.contains("path") ? scratch.resolve("f" + text.hashCode()).toString() : text;
        }
        if (type == int[].class) return new int[] {length != null ? length : 256};
        if (type == long[].class) return new long[] {0};
        if (type == boolean[].class) return new boolean[] {false};
        if (type == byte[].class) {
            if (SESSION_PARAMS.contains(name) || KEY_PARAMS.contains(name) || HASH_PARAMS.contains(name)
                    || CONTEXT_PARAMS.contains(name)) {
                return liveCarrier(m.getName(), name, made);
            }
            // Random bytes with a zero now and then, as the texts inside a record end.
            int[] lengths = {16, 32, 64, 80, 90, 128, 256};
            byte[] b = new byte[lengths[random.nextInt(lengths.length)]];
            random.nextBytes(b);
            for (int k = 0; k < b.length; k++) if (random.nextInt(16) == 0) b[k] = 0;
            return b;
        }
        return argument(m, params[i], made);
    }

    private Object argument(Method m, Parameter p, List<byte[]> made) throws Exception {
        Class<?> type = p.getType();
        String name = p.getName();
        if (type == int.class) return anInt();
        if (type == long.class) {
            return pick(new Long[] {0L, 1L, -1L, Long.MAX_VALUE, Long.MIN_VALUE, random.nextLong()});
        }
        if (type == String.class) {
            if (name.equals("host")) return pick(new String[] {null, "", Emulator.HOST, "z".repeat(200)});
            // Files the library reads or writes stay in the run's own folder.
            String text = pick(TEXTS, true);
            return name.contains("path") && text != null ? scratch.resolve("f" + text.hashCode()).toString() : text;
        }
        if (type == int[].class) return intArray();
        if (type == long[].class) return pick(new long[][] {null, {}, {random.nextLong()}, {0, 0}});
        if (type == boolean[].class) return pick(new boolean[][] {null, {}, {true}});
        if (type == byte[].class) {
            if (SESSION_PARAMS.contains(name) || KEY_PARAMS.contains(name) || HASH_PARAMS.contains(name)
                    || CONTEXT_PARAMS.contains(name)) {
                return carrier(m.getName(), name, made);
            }
            return bytes();
        }
        throw new AssertionError("no argument of type " + type + " for " + m);
    }

    private int anInt() {
        switch (random.nextInt(4)) {
            case 0: return random.nextInt();
            case 1: return 1 << random.nextInt(32);
            default: return INTS[random.nextInt(INTS.length)];
        }
    }

    private int[] intArray() {
        switch (random.nextInt(5)) {
            case 0: return null;
            case 1: return new int[0];
            case 2: return new int[] {anInt(), anInt()};
            default: return new int[] {anInt()};
        }
    }

    private byte[] bytes() {
        int[] lengths = {0, 1, 2, 3, 7, 8, 16, 20, 24, 32, 40, 64, 80, 84, 90, 128, 131, 141, 149, 160, 256, 1024, 5000};
        if (random.nextInt(8) == 0) return null;
        byte[] b = new byte[lengths[random.nextInt(lengths.length)]];
        if (random.nextBoolean()) random.nextBytes(b);
        return b;
    }

    /** A handle parameter's argument: nothing, too short, zero, or a copy of a live handle of its kind. */
    private byte[] carrier(String nativeName, String name, List<byte[]> made) throws Exception {
        switch (random.nextInt(6)) {
            case 0: return null;
            case 1: return new byte[random.nextInt(8)];
            case 2: return new byte[8 + random.nextInt(2) * 8];
            default: return liveCarrier(nativeName, name, made);
        }
    }

    private byte[] liveCarrier(String nativeName, String name, List<byte[]> made) throws Exception {
        if (CONTEXT_PARAMS.contains(name)) return new byte[8];
        if (RELEASING.contains(nativeName)) {
            byte[] fresh = freshHandle(name);
            made.add(fresh);
            return fresh;
        }
        byte[] live = SESSION_PARAMS.contains(name) ? session : HASH_PARAMS.contains(name) ? hash
                                                                                           : keys.get(random.nextInt(keys.size()));
        return Arrays.copyOf(live, random.nextBoolean() ? 8 : 16);
    }

    private byte[] freshHandle(String name) throws Exception {
        byte[] h = handle();
        if (SESSION_PARAMS.contains(name)) {
            QelvoJavaLib.J_DOpenSession(h, emu.port(), USER, PASSWORD, Emulator.HOST, 0);
        } else if (HASH_PARAMS.contains(name)) {
            QelvoJavaLib.J_DCreateHash(session, SHA1, null, 0, h);
        } else {
            QelvoJavaLib.J_DGenerateKey(session, null, AES_128, 0, h);
        }
        return h;
    }

    private static void release(String nativeName, byte[] h) {
        if (isZero(h)) return;
        if (nativeName.equals("J_DCloseSession")) QelvoJavaLib.J_DCloseSession(h, CLOSE_PHYSICALLY);
        else if (nativeName.equals("J_DDestroyHash")) QelvoJavaLib.J_DDestroyHash(h);
        else QelvoJavaLib.J_DDestroyKey(h, 0);
    }

    private <T> T pick(T[] choices) {
        return choices[random.nextInt(choices.length)];
    }

    private String pick(String[] texts, boolean mayBeNull) {
        if (mayBeNull && random.nextInt(8) == 0) return null;
        if (random.nextInt(16) == 0) {
            byte[] raw = new byte[random.nextInt(80)];
            random.nextBytes(raw);
            return new String(raw, StandardCharsets.ISO_8859_1);
        }
        return texts[random.nextInt(texts.length)];
    }
}
