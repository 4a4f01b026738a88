import { Component, type ErrorInfo, type ReactNode } from "react";
import { TriangleAlert } from "lucide-react";
import { diagnostics } from "../bridge";
import { Button } from "../primitives";

/** The code under which a screen that failed to render is noted. */
export const RENDER_ERROR = "RENDER_ERROR";

interface Props {
  children: ReactNode;
  /** Reloads the page; tests replace it. */
  reload?: () => void;
}

interface State {
  failed: boolean;
}

/**
 * Catches a screen that throws while rendering, notes it in the diagnostics
 * and offers a way back: render the screen again, or reload the page.
 */
export class ErrorBoundary extends Component<Props, State> {
  state: State = { failed: false };

  static getDerivedStateFromError(): State {
    return { failed: true };
  }

  componentDidCatch(_error: unknown, _info: ErrorInfo): void {
    diagnostics.push("error", "render", { code: RENDER_ERROR });
  }

  private retry = () => this.setState({ failed: false });

  private reload = () => (this.props.reload ?? (() => window.location.reload()))();

  render(): ReactNode {
    if (!this.state.failed) return this.props.children;
    return (
      <div className="flex h-full items-center justify-center bg-canvas p-8">
        <div role="alert" className="flex max-w-md flex-col items-center gap-3 text-center">
          <TriangleAlert aria-hidden="true" size={28} className="text-warning" />
          <h1 className="text-xl font-semibold">Не удалось показать экран</h1>
          <p className="text-ink-2">
            Попробуйте ещё раз. Если ошибка повторится, перезагрузите окно: открытые файлы придётся выбрать заново.
          </p>
          <div className="mt-1 flex gap-2">
            <Button variant="primary" onClick={this.retry}>
              Попробовать ещё раз
            </Button>
            <Button onClick={this.reload}>Перезагрузить окно</Button>
          </div>
        </div>
      </div>
    );
  }
}
