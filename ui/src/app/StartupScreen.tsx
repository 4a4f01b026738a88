import type { AppError } from "../bridge";
import { Button, Spinner } from "../primitives";
import { ProductMark } from "../shared/ProductMark";

export function StartupScreen({ failure, onRetry }: { failure: AppError | null; onRetry: () => void }) {
  return (
    <div className="flex h-full flex-col items-center justify-center gap-6 bg-canvas p-8 text-center">
      <ProductMark height={40} />
      {failure ? (
        <div role="alert" className="flex max-w-md flex-col items-center gap-3">
          <h1 className="text-xl font-semibold">Программа не запустилась</h1>
          <p className="text-ink-2">{failure.message}</p>
          <Button variant="primary" onClick={onRetry}>
            Повторить запуск
          </Button>
        </div>
      ) : (
        <div role="status" className="flex items-center gap-2 text-ink-2">
          <Spinner />
          <span>Запускаем «Тальмира»…</span>
        </div>
      )}
    </div>
  );
}
