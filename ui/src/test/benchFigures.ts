// A benchmark reporter that prints, after the benchmark tables and summary,
// every block a bench logged under FIGURES_HEADING, so that a run ends with
// the figures it was made for.
import type { Reporter } from "vitest/node";

export const FIGURES_HEADING = "Figures:";

export default class BenchFigures implements Reporter {
  private blocks: string[] = [];

  onUserConsoleLog(log: { content: string }) {
    if (log.content.startsWith(FIGURES_HEADING)) this.blocks.push(log.content.trimEnd());
  }

  onTestRunEnd() {
    if (this.blocks.length > 0) process.stdout.write(`\n${this.blocks.join("\n\n")}\n`);
  }
}
