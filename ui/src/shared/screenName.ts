/**
 * The name under which the page records what the user sees (the shell's
 * screen diagnostics, and the screen a feedback message is sent from).
 */
export function diagnosticScreenName(authVisible: boolean, screen: string, step: string): string {
  if (authVisible) return "auth";
  return screen === "run" ? `run:${step}` : screen;
}
