/**
 * The product's mark drawn inline: two neutral streams in the current text
 * colour join an accent stream that runs on into a check mark.
 */
export function ProductMark({ height, className }: { height: number; className?: string }) {
  const accent = "var(--mark-accent, var(--color-cobalt))";
  return (
    <svg
      viewBox="18 34 90 56"
      height={height}
      width={(height * 90) / 56}
      aria-hidden="true"
      focusable="false"
      className={className}
    >
      <g fill="none" strokeWidth={5.6} strokeLinecap="round" strokeLinejoin="round">
        <path d="M26 42H41Q47 42 51.2 46.2L67 62" stroke="currentColor" />
        <path d="M26 82H41Q47 82 51.2 77.8L67 62" stroke="currentColor" />
        <path d="M26 62H67L79 74L103 50" stroke={accent} />
      </g>
      <circle cx={26} cy={42} r={6.2} fill="currentColor" />
      <circle cx={26} cy={82} r={6.2} fill="currentColor" />
      <circle cx={26} cy={62} r={6.2} fill={accent} />
    </svg>
  );
}
