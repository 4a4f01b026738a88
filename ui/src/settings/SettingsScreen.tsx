import { Placeholder } from "../app/Placeholder";

export function SettingsScreen() {
  return <Placeholder title="Настройки">Здесь появятся настройки программы.</Placeholder>;
}
