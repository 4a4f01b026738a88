// The e-mail confirmation banner and dialog take their place in the shell
// here; until they are built they show nothing.

export function VerifyEmailBanner() {
  return null;
}

export function VerifyEmailDialog() {
  return null;
}
