import { act, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { flush } from "../test/harness";
import { setUpPageBridge } from "../test/pageBridge";
import { Button } from "./Button";
import { CloseBlockedDialog } from "./CloseBlockedDialog";
import { Dialog } from "./Dialog";
import { Switch } from "./fields";
import { Notice } from "./Notice";
import { ProgressBar } from "./ProgressBar";

const fake = setUpPageBridge();

describe("Button", () => {
  it("is a plain button unless told to submit, and a loading one is busy", () => {
    const onSubmit = vi.fn((e: Event) => e.preventDefault());
    render(
      <form onSubmit={(e) => onSubmit(e.nativeEvent)}>
        <Button>Обычная</Button>
        <Button type="submit" loading>
          Войти
        </Button>
      </form>,
    );
    fireEvent.click(screen.getByRole("button", { name: "Обычная" }));
    expect(onSubmit).not.toHaveBeenCalled();
    const busy = screen.getByRole("button", { name: "Войти" }) as HTMLButtonElement;
    expect(busy.getAttribute("aria-busy")).toBe("true");
    expect(busy.type).toBe("submit");
  });

  it("takes no press while busy but keeps the keyboard focus, and a disabled one stays disabled", async () => {
    const user = userEvent.setup();
    const onClick = vi.fn();
    const onSubmit = vi.fn((e: Event) => e.preventDefault());
    function Busy({ loading }: { loading: boolean }) {
      return (
        <form onSubmit={(e) => onSubmit(e.nativeEvent)}>
          <input aria-label="Почта" />
          <Button type="submit" loading={loading} onClick={onClick}>
            Войти
          </Button>
          <Button loading disabled>
            Занята
          </Button>
        </form>
      );
    }
    const { rerender } = render(<Busy loading={false} />);
    const button = screen.getByRole("button", { name: "Войти" }) as HTMLButtonElement;
    await user.tab();
    await user.tab();
    expect(document.activeElement).toBe(button);
    rerender(<Busy loading />);
    expect(document.activeElement).toBe(button);
    expect(button.disabled).toBe(false);
    expect(button.getAttribute("aria-disabled")).toBe("true");
    await user.keyboard("{Enter}");
    await user.click(button);
    // Enter in the field submits a form through its submit button: held too.
    await user.click(screen.getByLabelText("Почта"));
    await user.keyboard("{Enter}");
    expect(onClick).not.toHaveBeenCalled();
    expect(onSubmit).not.toHaveBeenCalled();
    rerender(<Busy loading={false} />);
    await user.click(button);
    expect(onClick).toHaveBeenCalledTimes(1);
    expect(onSubmit).toHaveBeenCalledTimes(1);
    expect((screen.getByRole("button", { name: "Занята" }) as HTMLButtonElement).disabled).toBe(true);
  });
});

describe("ProgressBar", () => {
  it.each<[number | undefined, number | undefined, string | null, string | null]>([
    [3, 4, "3", "4"],
    [9, 4, "9", "4"],
    [3, 0, null, null],
    [undefined, 4, null, null],
  ])("value %j of %j", (value, max, now, reportedMax) => {
    render(<ProgressBar value={value} max={max} label="Чтение файла" />);
    const bar = screen.getByRole("progressbar", { name: "Чтение файла" });
    expect(bar.getAttribute("aria-valuenow")).toBe(now);
    expect(bar.getAttribute("aria-valuemax")).toBe(reportedMax);
    const fill = bar.firstElementChild as HTMLElement;
    if (now !== null) expect(fill.style.width).toBe(value! > max! ? "100%" : "75%");
    else expect(fill.className).toContain("progress-indeterminate");
  });
});

describe("Notice and Switch", () => {
  it("takes the alert role for errors only, unless a role is given", () => {
    render(
      <>
        <Notice tone="error">Ошибка</Notice>
        <Notice tone="warning">Внимание</Notice>
        <Notice tone="info" role="status">
          Сведения
        </Notice>
      </>,
    );
    expect(screen.getByRole("alert").textContent).toBe("Ошибка");
    expect(screen.getByRole("status").textContent).toBe("Сведения");
  });

  it("passes the opposite state to its action", () => {
    const onChange = vi.fn();
    render(<Switch checked onChange={onChange} label="ИИ" />);
    const sw = screen.getByRole("switch");
    expect(sw.getAttribute("aria-checked")).toBe("true");
    fireEvent.click(sw);
    expect(onChange).toHaveBeenCalledWith(false);
  });
});

describe("Dialog", () => {
  it("mounts its content only while open and leaves closing to the caller", () => {
    const onClose = vi.fn();
    const view = render(
      <Dialog open={false} onClose={onClose} title="Заголовок" description="Пояснение" footer={<Button>ОК</Button>}>
        <input aria-label="поле" />
      </Dialog>,
    );
    expect(screen.queryByLabelText("поле")).toBeNull();
    view.rerender(
      <Dialog open onClose={onClose} title="Заголовок" description="Пояснение" footer={<Button>ОК</Button>}>
        <input aria-label="поле" />
      </Dialog>,
    );
    const dialog = screen.getByRole("dialog", { name: "Заголовок" });
    expect(dialog.hasAttribute("data-screenshot-exclude")).toBe(true);
    expect(dialog.getAttribute("aria-describedby")).toBe(screen.getByText("Пояснение").id);

    const cancel = new Event("cancel", { cancelable: true });
    dialog.dispatchEvent(cancel);
    expect(cancel.defaultPrevented).toBe(true);
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(dialog.hasAttribute("open")).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Закрыть" }));
    expect(onClose).toHaveBeenCalledTimes(2);
  });
});

describe("CloseBlockedDialog", () => {
  it("opens on each refused close, replaces its message, and closes on Понятно", async () => {
    render(<CloseBlockedDialog />);
    await flush();
    expect(screen.queryByRole("dialog")).toBeNull();
    act(() => fake.emit("app://close-blocked", { message: "Файлы ещё формируются — дождитесь окончания." }));
    const dialog = screen.getByRole("dialog", { name: "Окно пока нельзя закрыть" });
    expect(dialog.textContent).toContain("Файлы ещё формируются — дождитесь окончания.");
    expect(dialog.textContent).toContain("Программа записывает и проверяет файлы. Обычно это занимает меньше минуты.");
    act(() => fake.emit("app://close-blocked", { message: "Второе сообщение." }));
    expect(screen.getAllByRole("dialog")).toHaveLength(1);
    expect(dialog.textContent).toContain("Второе сообщение.");
    expect(dialog.textContent).not.toContain("Файлы ещё формируются");
    fireEvent.click(screen.getByRole("button", { name: "Понятно" }));
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});
