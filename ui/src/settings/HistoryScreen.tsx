import { Placeholder } from "../app/Placeholder";

export function HistoryScreen() {
  return <Placeholder title="История">Здесь появятся сформированные пересчёты.</Placeholder>;
}
