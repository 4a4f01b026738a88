// Lint rules of the page: the recommended JavaScript and TypeScript sets, the
// React hooks rules (hook order, effect dependencies, refs and state touched
// during render), and the folders' imports: a feature folder (the run, the
// account, the settings, the feedback) imports no other feature and not the
// app shell, which alone combines them; the shared folders (bridge,
// primitives, theme, shared) import neither. Tests and benchmarks may import
// what they put together. Warnings fail the run as errors do.
import js from "@eslint/js";
import tseslint from "typescript-eslint";
import reactHooks from "eslint-plugin-react-hooks";

const FEATURES = ["run", "account", "settings", "feedback"];
const TESTS = ["src/**/*.test.{ts,tsx}", "src/**/*.bench.{ts,tsx}", "src/test/**"];
const folder = (name) => [`../${name}`, `../${name}/*`];

/** Imports of `folders` refused in `files`, with why. */
const refuse = (files, folders, message) => ({
  files,
  ignores: TESTS,
  rules: { "no-restricted-imports": ["error", { patterns: [{ group: folders.flatMap(folder), message }] }] },
});

export default tseslint.config(
  { ignores: ["node_modules/", "../dist/"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  reactHooks.configs.flat["recommended-latest"],
  {
    files: ["**/*.{ts,tsx}"],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: "module",
    },
    rules: {
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_" }],
    },
  },
  ...FEATURES.map((f) =>
    refuse(
      [`src/${f}/**/*.{ts,tsx}`],
      ["app", ...FEATURES.filter((other) => other !== f)],
      "A feature imports no other feature and not the app shell: the shell combines them (what they share goes in src/shared).",
    ),
  ),
  refuse(
    ["src/{bridge,primitives,theme,shared}/**/*.{ts,tsx}"],
    ["app", ...FEATURES],
    "The shared folders import neither the app shell nor a feature.",
  ),
);
