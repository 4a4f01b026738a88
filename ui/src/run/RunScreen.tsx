import { Placeholder } from "../app/Placeholder";

export function RunScreen() {
  return <Placeholder title="Новый пересчёт">Здесь появится пересчёт стоимости услуг.</Placeholder>;
}
