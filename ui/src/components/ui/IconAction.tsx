// A light icon button whose label is both its tooltip and its accessible name.
import { type ButtonProps, Button } from './Button';
import { Tooltip } from './Tooltip';

export function IconAction({ label, ...rest }: Omit<ButtonProps, 'aria-label'> & { label: string }) {
  return (
    <Tooltip content={label}>
      <Button variant="light" size="sm" iconOnly aria-label={label} {...rest} />
    </Tooltip>
  );
}
